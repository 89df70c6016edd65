/*
 * Drives the running discovery service from outside, with an in-memory backend, a clock the tests
 * set and a browse channel they feed by hand. Apart from the timer table, the tests build a
 * Fixture that starts the service, push browse events or handle calls in, and read the result from
 * the event inbox or from the shared Log. The backend writes that Log while the test thread reads
 * it, so access goes through its mutex once the service runs. Effects that announce no event are
 * polled with `eventually`.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "crypto/derive.hpp"
#include "discovery/service.hpp"

namespace vantor::discovery::service {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// Shared by the test and the backend, so it outlives the backend and can still be read after the
// destructor has set `destroyed`.
struct Log {
  std::mutex mutex;
  std::vector<Registration> registered;
  int unregistered = 0;
  bool destroyed = false;
  bool fail_register = false;
  int attempts = 0;
  void set_failing(bool fail) {
    std::lock_guard l(mutex);
    fail_register = fail;
  }
};

struct MemoryBackend final : DiscoveryBackend {
  std::shared_ptr<Log> log;
  explicit MemoryBackend(std::shared_ptr<Log> l) : log(std::move(l)) {}
  ~MemoryBackend() override {
    std::lock_guard l(log->mutex);
    log->destroyed = true;
  }
  Result<void, std::string> register_service(const Registration& r) override {
    std::lock_guard l(log->mutex);
    // Counted before the failure check, so a refused call raises `attempts` but adds nothing to
    // `registered`. Both change under one lock: a reader that sees the new attempt also sees its
    // result.
    ++log->attempts;
    if (log->fail_register) return unexpected(std::string("no responder"));
    log->registered.push_back(r);
    return {};
  }
  Result<void, std::string> unregister_service() override {
    std::lock_guard l(log->mutex);
    ++log->unregistered;
    return {};
  }
};

struct FixedClock final : Clock {
  // Starts 100 seconds into hour 500000, so small steps stay inside the hour and a step of 3600
  // lands 100 seconds into the next.
  std::atomic<std::uint64_t> now{500000ull * 3600 + 100};
  std::uint64_t now_unix_secs() const override { return now.load(); }
};

// Polls on real time, not on FixedClock. The predicate is tried before the deadline is checked, so
// it runs at least once.
bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Fixture {
  // Declared first and so destroyed last: the browse sender and the started service go before the
  // runtime they were made with.
  rt::Runtime rt{2, 1};
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
  std::optional<rt::Sender<BrowseEvent>> browse;
  Result<Started, DiscoveryError> started = unexpected(DiscoveryError{});

  explicit Fixture(bool fail = false) {
    log->fail_register = fail;
    auto [tx, rx] = rt::channel<BrowseEvent>(rt.executor(), 64);
    // A copy; the local sender dies with the constructor. That leaves this one as the fixture's
    // only sender, so resetting it closes the channel.
    browse = tx;
    std::vector<PeerSecret> peers;
    // The fill byte 1 must match the one in `peer_a`, or its tags would belong to no peer. The
    // service's own secret is filled with 9.
    peers.push_back(PeerSecret{"peer-a", SecretArray<32>(Bytes(32, 1))});
    started = start(rt, std::make_unique<MemoryBackend>(log), std::move(rx), 7000, SecretArray<32>(Bytes(32, 9)),
                    std::move(peers), clock);
  }
  std::vector<Registration> registered() {
    std::lock_guard l(log->mutex);
    return log->registered;
  }
  // A failed ASSERT leaves just this helper, not the calling test, which goes on to its next
  // check.
  void send(BrowseEvent ev) {
    ASSERT_TRUE(rt::block_on(rt, browse->send(std::move(ev))));
  }
  std::optional<DiscoveryEvent> next_event() {
    return rt::block_on(rt, [&]() -> awaitable<std::optional<DiscoveryEvent>> {
      auto got = co_await rt::receive_until(started->events.inbox(), rt::Clock::now() + 5s);
      // An empty outer or inner result both become nullopt, so a missing event fails the caller's
      // assertion after at most 5 seconds of waiting.
      if (!got || !*got) co_return std::nullopt;
      co_return std::move(**got);
    }());
  }
};

ResolvedAnnouncement peer_a(const std::string& name, std::uint64_t now) {
  const auto t = *crypto::mdns_label(Bytes(32, 1), now / 3600);
  return {name, {TxtEntry{"v", Bytes{'1'}}, TxtEntry{"t", Bytes(t.begin(), t.end())}}, {SocketAddr::v4(10, 251, 0, 2, 0)},
          7001};
}

TEST(DiscoveryService, TimerRunsAMinuteOrToTheHour) {
  struct Case {
    std::uint64_t t, want;
  };
  // The wait is the smaller of 60 and the seconds left in the hour: 3541 leaves 59, while 7210
  // leaves 3590 and is capped at 60.
  const Case cases[] = {{3570, 30}, {3540, 60}, {3541, 59}, {0, 60}, {3599, 1}, {7200 + 10, 60}};
  for (const auto& c : cases) EXPECT_EQ(timer_seconds(c.t), c.want) << c.t;
}

TEST(DiscoveryService, StartRegistersThisHoursTag) {
  Fixture f;
  ASSERT_TRUE(f.started);
  auto regs = f.registered();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].port, 7000);
  EXPECT_EQ(regs[0].label.size(), 16u);
  EXPECT_EQ(regs[0].tag, *crypto::mdns_label(Bytes(32, 9), f.clock->now / 3600));
}

TEST(DiscoveryService, AFailedFirstRegistrationMeansNoService) {
  Fixture f(true);
  ASSERT_FALSE(f.started);
  EXPECT_EQ(f.started.error().display(), "mDNS backend: no responder");
  // Checked without polling: the backend must already be gone when the failed start has returned.
  std::lock_guard l(f.log->mutex);
  EXPECT_TRUE(f.log->destroyed) << "the backend is released";
}

TEST(DiscoveryService, FoundLostAndTheNewSecretsLabel) {
  Fixture f;
  ASSERT_TRUE(f.started);
  f.send(browse::Resolved{peer_a("instance-1", f.clock->now)});
  auto found = f.next_event();
  ASSERT_TRUE(found && std::holds_alternative<event::Found>(*found));
  EXPECT_EQ(std::get<event::Found>(*found).peer_id, "peer-a");
  EXPECT_EQ(std::get<event::Found>(*found).addresses, (std::vector<SocketAddr>{SocketAddr::v4(10, 251, 0, 2, 7001)}));
  f.send(browse::Removed{"instance-1"});
  auto lost = f.next_event();
  ASSERT_TRUE(lost && std::holds_alternative<event::Lost>(*lost));

  ASSERT_TRUE(rt::block_on(f.rt, f.started->handle.set_own_secret(SecretArray<32>(Bytes(32, 7)))));
  // Polled, because the handle call's return is not taken to mean that the backend has been called
  // yet.
  ASSERT_TRUE(eventually([&] { return f.registered().size() == 2; }));
  const auto regs = f.registered();
  EXPECT_NE(regs[1].label, regs[0].label);
  EXPECT_EQ(regs[1].tag, *crypto::mdns_label(Bytes(32, 7), f.clock->now / 3600));

  ASSERT_TRUE(rt::block_on(f.rt, f.started->handle.renew_label()));
  ASSERT_TRUE(eventually([&] { return f.registered().size() == 3; }));
  // The tag depends on the secret and the hour, and neither changed, so renewing the label must
  // leave it as it was.
  EXPECT_EQ(f.registered()[2].tag, regs[1].tag);

  // Dropping the peer from the list: its instance goes, with one Lost.
  f.send(browse::Resolved{peer_a("instance-2", f.clock->now)});
  // Takes the Found for instance-2 off the inbox, so that the next event read is the Lost.
  ASSERT_TRUE(f.next_event());
  ASSERT_TRUE(rt::block_on(f.rt, f.started->handle.set_peer_secrets({})));
  auto gone = f.next_event();
  ASSERT_TRUE(gone && std::holds_alternative<event::Lost>(*gone));
}

// A network that never stops talking: the task never sees a quiet minute, and still
// publishes the new hour's tag, and retries a failed registration, on time.
TEST(DiscoveryService, ANoisyNetworkHoldsOffNeitherTheHourlyTagNorARetry) {
  Fixture f;
  ASSERT_TRUE(f.started);
  auto attempts = [&] {
    std::lock_guard l(f.log->mutex);
    return f.log->attempts;
  };
  // Junk announcements, one every few milliseconds, until the backend has seen `n`
  // attempts (or a bounded number of them has gone out).
  auto noise_until = [&](int n, int limit) {
    for (int i = 0; i < limit && attempts() < n; ++i) {
      // Seven names in rotation, with no `t` entry and so no tag that could match a peer.
      ResolvedAnnouncement junk{"junk-" + std::to_string(i % 7), {TxtEntry{"v", Bytes{'1'}}}, {}, 9};
      f.send(browse::Resolved{std::move(junk)});
      std::this_thread::sleep_for(5ms);
    }
    return attempts() >= n;
  };
  // Attempt 1 was the start itself; entering hour 500001 must cause attempt 2.
  f.clock->now += 3600;
  ASSERT_TRUE(noise_until(2, 400)) << "the new hour's tag waited for a quiet minute";
  ASSERT_EQ(f.registered().size(), 2u);
  EXPECT_EQ(f.registered()[1].tag, *crypto::mdns_label(Bytes(32, 9), f.clock->now / 3600));

  f.log->set_failing(true);
  f.clock->now += 3600;
  ASSERT_TRUE(noise_until(3, 400));  // the new hour's attempt fails
  f.log->set_failing(false);
  f.clock->now += 30;
  // The clock has moved 30 seconds since the failure, so 40 more announcements must not bring
  // attempt 4. The next 30 make it a full minute.
  EXPECT_FALSE(noise_until(4, 40)) << "retried before a minute had passed";
  f.clock->now += 30;
  ASSERT_TRUE(noise_until(4, 400)) << "a failed registration waited for a quiet minute";
  // Four attempts but three registrations: the third attempt was the refused one.
  ASSERT_EQ(f.registered().size(), 3u);
  EXPECT_EQ(f.registered()[2].tag, *crypto::mdns_label(Bytes(32, 9), f.clock->now / 3600));
}

TEST(DiscoveryService, StopWithdrawsAndLaterCallsSayStopped) {
  Fixture f;
  ASSERT_TRUE(f.started);
  auto handle = f.started->handle;
  rt::block_on(f.rt, handle.stop());
  {
    // Read straight after `stop`, so `stop` must not return before the withdrawal has reached the
    // backend.
    std::lock_guard l(f.log->mutex);
    EXPECT_EQ(f.log->unregistered, 1);
  }
  // The task may still be winding down when `stop` returns, so the first refused call is polled
  // for.
  ASSERT_TRUE(eventually([&] { return !rt::block_on(f.rt, handle.renew_label()); }));
  EXPECT_EQ(rt::block_on(f.rt, handle.renew_label()).error().display(), "discovery task has stopped");
  const auto before = std::chrono::steady_clock::now();
  rt::block_on(f.rt, handle.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "stop on an ended task returns at once";
}

TEST(DiscoveryService, ClosingTheBrowseChannelEndsAndWithdraws) {
  Fixture f;
  ASSERT_TRUE(f.started);
  f.browse.reset();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(f.log->mutex);
    return f.log->unregistered == 1 && f.log->destroyed;
  }));
}

TEST(DiscoveryService, ReleasingTheLastHandleCancelsTheTask) {
  Fixture f;
  ASSERT_TRUE(f.started);
  // Destroys the Started value with its handle. The browse sender stays open, so a closed channel
  // cannot be what ends the task.
  f.started = unexpected(DiscoveryError{});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(f.log->mutex);
    return f.log->destroyed;
  }));
}

}  // namespace
}  // namespace vantor::discovery::service
