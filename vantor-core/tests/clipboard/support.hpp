/*
 * Drives an engine whose surroundings a test controls: when time passes, what the clipboard holds,
 * when a backend call blocks or fails. EngineFixture joins ClipDb, ManualClock and a backend; text
 * given to MemoryBackend::copy() goes to the subscriber handed to start(), and outcomes come back
 * as events read with next(). Engine and test threads may meet in the backend, whose methods lock
 * mu_. Events are read in order, so an unread one stands in front of those behind it.
 */
#pragma once
// What the clipboard tests share: a state.db file with the meta and peers tables, a
// clipboard backend in memory, a clock moved by hand, and an engine built over them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "clipboard/engine.hpp"
#include "rt/channel.hpp"
#include "rt/watch.hpp"
#include "settings/settings_fixture.hpp"

namespace vantor::clipboard::testing {

using namespace std::chrono_literals;
using engine::ClipboardEvent;

// state.db with the two tables the clipboard reads.
struct ClipDb : vantor::engine::settings::testing::MetaDb {
  ClipDb() {
    exec("CREATE TABLE peers (peer_id TEXT PRIMARY KEY, status TEXT NOT NULL, clip_send INTEGER NOT NULL, "
         "clip_receive INTEGER NOT NULL)");
  }
  // A second call for the same id replaces the whole row, so a test can change a peer's directions
  // halfway through.
  void peer(const std::string& id, bool send, bool receive, const std::string& status = "trusted") {
    exec("INSERT OR REPLACE INTO peers VALUES ('" + id + "', '" + status + "', " + std::to_string(send) + ", " +
         std::to_string(receive) + ")");
  }
  std::shared_ptr<engine::DbClipboardStore> store() { return std::make_shared<engine::DbClipboardStore>(db); }
};

// Wall clock and monotonic clock both moved by advance(); sleepers wake when their
// time has come.
class ManualClock final : public clock::Clock {
 public:
  explicit ManualClock(const rt::Executor& ex, std::int64_t unix_ms = 1'700'000'000'000)
      : unix_ms_(unix_ms), offset_(rt::watch<std::int64_t>(ex, 0).first) {}
  std::int64_t now_unix_ms() const override { return unix_ms_.load(); }
  clock::Instant now_mono() const override { return base_ + std::chrono::milliseconds(offset_.get()); }
  // Each advance() wakes the sleeper, which checks its deadline again: after sleep_for(60s),
  // advance(59s) leaves it waiting and 1s more ends it. A zero or negative d returns at once, and
  // a false from changed() ends the sleep early.
  boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) const override {
    auto rx = offset_.subscribe();
    const auto deadline = now_mono() + d;
    while (now_mono() < deadline)
      if (!co_await rx.changed()) co_return;
  }
  void advance(std::chrono::milliseconds d) {
    // The wall clock moves first, so a sleeper woken by the offset already reads the new wall
    // time.
    unix_ms_ += d.count();
    offset_.set(offset_.get() + d.count());
  }
  void set_unix_ms(std::int64_t ms) { unix_ms_ = ms; }

 private:
  std::atomic<std::int64_t> unix_ms_;
  clock::Instant base_ = clock::Instant{} + std::chrono::hours(1000);
  rt::WatchSender<std::int64_t> offset_;
};

// The system clipboard of a test: what other programs "copy" goes through copy().
class MemoryBackend final : public ClipboardBackend {
 public:
  std::optional<BackendCapabilities> caps =
      BackendCapabilities{true, true, true, WatchMode::eventDriven, std::nullopt};

  std::optional<BackendCapabilities> capabilities() const override {
    std::lock_guard l(mu_);
    return caps;
  }
  // Every call is counted, but while a subscriber is held a further call changes nothing else;
  // stop() makes room for a new one.
  void start(std::shared_ptr<ClipboardSubscriber> s, bool enabled) override {
    std::lock_guard l(mu_);
    ++starts;
    if (subscriber_) return;
    subscriber_ = std::move(s);
    enabled_ = enabled;
  }
  void set_enabled(bool enabled) override {
    std::lock_guard l(mu_);
    enabled_ = enabled;
  }
  // Announces itself before waiting, so a test can tell that a held write is inside. The wait
  // gives up mu_, and refuse_writes is looked at only afterwards. The subscriber is not told, so
  // the engine's own write never looks like a copy by another program.
  bool write(std::string_view text) override {
    std::unique_lock l(mu_);
    ++write_calls;
    entered_.notify_all();
    released_.wait(l, [&] { return !hold_writes_; });
    if (refuse_writes) return false;
    writes.emplace_back(text);
    current = ClipText(std::string(text));
    private_current = false;
    return true;
  }
  TextRead read() override {
    std::unique_lock l(mu_);
    // Reads overlap only under hold_reads(true), when the wait gives up mu_ with the count still
    // raised; otherwise mu_ is kept throughout and the count stays at 1.
    ++reads_in_progress_;
    max_reads_in_progress = std::max(max_reads_in_progress, reads_in_progress_);
    entered_.notify_all();
    released_.wait(l, [&] { return !hold_reads_; });
    --reads_in_progress_;
    if (private_current) return NoText{};
    return current;
  }
  // Leaves no trace in writes or write_calls and ignores hold_writes. read() then answers NoText,
  // while now() still shows the text.
  bool write_private(std::string_view text) override {
    std::lock_guard l(mu_);
    if (refuse_writes) return false;
    current = ClipText(std::string(text));
    private_current = true;
    return true;
  }
  void clear_if(const std::array<std::uint8_t, 32>& hash) override {
    std::lock_guard l(mu_);
    auto* t = std::get_if<ClipText>(&current);
    // Text copied in the meantime has another hash and survives; NoText and TooLarge never match.
    if (t && engine::text_hash(t->utf8) == hash) {
      current = NoText{};
      ++clears;
    }
  }
  void stop() override {
    std::lock_guard l(mu_);
    ++stops;
    subscriber_.reset();
  }

  // Another program copies text: reported when enabled.
  void copy(const std::string& text) {
    std::shared_ptr<ClipboardSubscriber> s;
    {
      std::lock_guard l(mu_);
      current = ClipText(text);
      private_current = false;
      if (enabled_) s = subscriber_;
    }
    // Called without mu_, since a subscriber that calls back into the backend would deadlock on
    // it; the local shared_ptr keeps the subscriber alive if stop() runs meanwhile.
    if (s) s->changed(text);
  }
  void copy_too_large(std::uint64_t size) {
    std::shared_ptr<ClipboardSubscriber> s;
    {
      std::lock_guard l(mu_);
      current = TooLarge{size};
      if (enabled_) s = subscriber_;
    }
    if (s) s->too_large(size);
  }
  std::shared_ptr<ClipboardSubscriber> subscriber() {
    std::lock_guard l(mu_);
    return subscriber_;
  }
  void hold_writes(bool hold) {
    {
      std::lock_guard l(mu_);
      hold_writes_ = hold;
    }
    released_.notify_all();
  }
  void hold_reads(bool hold) {
    {
      std::lock_guard l(mu_);
      hold_reads_ = hold;
    }
    released_.notify_all();
  }
  // Waits (bounded) until a write or a read has entered the backend.
  bool wait_entered_write() {
    std::unique_lock l(mu_);
    // write_calls never goes down, so only the first write is waited for; once there has been one,
    // this returns at once.
    return entered_.wait_for(l, 20s, [&] { return write_calls > 0; });
  }
  bool wait_entered_read() {
    std::unique_lock l(mu_);
    // Needs hold_reads(true) first: a read that is not held can come and go before this thread
    // gets mu_, and goes unnoticed.
    return entered_.wait_for(l, 20s, [&] { return reads_in_progress_ > 0; });
  }
  int max_reads() {
    std::lock_guard l(mu_);
    return max_reads_in_progress;
  }
  std::vector<std::string> written() {
    std::lock_guard l(mu_);
    return writes;
  }
  TextRead now() {
    std::lock_guard l(mu_);
    return current;
  }

  int starts = 0, stops = 0, clears = 0;
  bool refuse_writes = false;
  TextRead current = NoText{};
  bool private_current = false;
  std::vector<std::string> writes;
  int write_calls = 0;
  int max_reads_in_progress = 0;

 private:
  mutable std::mutex mu_;
  std::condition_variable released_;
  std::condition_variable entered_;
  bool hold_writes_ = false;
  bool hold_reads_ = false;
  int reads_in_progress_ = 0;
  std::shared_ptr<ClipboardSubscriber> subscriber_;
  bool enabled_ = false;
};

// One clipboard engine over a real state.db, no hub behind it unless given.
struct EngineFixture {
  EngineFixture(rt::Runtime& rt, std::shared_ptr<ClipboardBackend> backend, std::string own = "self",
                session::hub::HubHandle hub = {})
      : clock(std::make_shared<ManualClock>(rt.executor())) {
    auto store = db.store();
    auto state = engine::new_state(std::move(own), store, store, clock, engine::CLIPBOARD_SEEN_CAPACITY);
    EXPECT_TRUE(state);
    auto built = engine::build_clipboard_engine(rt, std::move(hub), std::move(*state), settings, std::move(backend), clock);
    engine = built.engine;
    events = std::move(built.events);
  }

  // The next event within 5 s.
  std::optional<ClipboardEvent> next_event(rt::Runtime& rt) {
    const auto deadline = rt::Clock::now() + 5s;
    // The lambda is called within the block_on expression, so it and the references it captured
    // outlive the coroutine. The deadline runs on rt::Clock, which advance() does not move.
    auto got = rt::block_on(rt, [&]() -> boost::asio::awaitable<std::optional<std::optional<ClipboardEvent>>> {
      co_return co_await rt::receive_until(events.inbox(), deadline);
    }());
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
  }
  // An event of another type is taken off the queue and lost, giving nullopt, so a test must ask
  // for events in the order they occur.
  template <class E>
  std::optional<E> next(rt::Runtime& rt) {
    auto e = next_event(rt);
    if (!e || !std::holds_alternative<E>(*e)) return std::nullopt;
    return std::get<E>(std::move(*e));
  }
  // Does not wait, and removes the event if there is one; it proves something only once the work
  // that could raise an event is known to be over.
  bool no_event_pending() { return !events.try_receive(); }

  ClipDb db;
  std::shared_ptr<engine::ClipboardSettings> settings = std::make_shared<engine::ClipboardSettings>();
  std::shared_ptr<ManualClock> clock;
  engine::EnginePtr engine;
  rt::Receiver<ClipboardEvent> events;
};

// Waits, a bounded number of short rounds, until the condition holds.
template <class F>
bool eventually(F done) {
  // Gives up after at least 5 s. The condition may run up to 5001 times, so it must bear
  // repeating.
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

}  // namespace vantor::clipboard::testing
