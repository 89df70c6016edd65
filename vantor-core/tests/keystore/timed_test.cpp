/*
 * Checks that TimedKeyStore gives its caller an answer within a limit while the wrapped store may
 * hang, throw or fail on a worker thread. GatedStore sits between it and a MemoryStore and holds
 * calls until its gate opens, so a test first sees the timeout and then what the late call does.
 * Reports collects what the observer is told: true when the store answered, false when it did not
 * answer or could not be used.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "keystore/memory_store.hpp"
#include "keystore_os/timed.hpp"

namespace vantor::keystore_os {
namespace {

using keystore::Entry;
using state::StateErrc;
using state::StateError;
using testing::MemoryStore;
using testing::same;
using testing::secret_of;

// Wraps a store and holds every call until the gate opens; can also throw instead.
class GatedStore final : public keystore::KeyStore {
 public:
  explicit GatedStore(std::shared_ptr<MemoryStore> inner) : inner_(std::move(inner)), open_(gate_.get_future().share()) {}
  // May be called once per store, since a promise throws when it is set a second time.
  void open_gate() { gate_.set_value(); }
  bool throws = false;

  Result<std::optional<keystore::Secret>, StateError> load(Entry e) override { wait(); return inner_->load(e); }
  Result<void, StateError> create_both(const keystore::Secret& a, const keystore::Secret& b) override {
    wait();
    return inner_->create_both(a, b);
  }
  Result<void, StateError> create_one(Entry e, const keystore::Secret& s) override { wait(); return inner_->create_one(e, s); }
  Result<void, StateError> delete_all() override { wait(); return inner_->delete_all(); }
  Result<void, StateError> replace_state_key(const keystore::Secret& s) override { wait(); return inner_->replace_state_key(s); }
  bool is_os_store() const override { return true; }

 private:
  void wait() {
    // Checked before the wait, so a throwing store fails at once even with its gate still closed.
    if (throws) throw std::runtime_error("store failed");
    open_.wait();
  }
  std::shared_ptr<MemoryStore> inner_;
  // Must stay declared before open_, which is initialized from this promise's future.
  std::promise<void> gate_;
  std::shared_future<void> open_;
};

struct Reports {
  std::mutex mu;
  std::vector<bool> seen;
  KeyStoreObserver observer() {
    // Captures this, so the Reports object has to outlive every call made through the observer.
    return std::make_shared<const std::function<void(bool)>>([this](bool ok) {
      std::lock_guard lk(mu);
      seen.push_back(ok);
    });
  }
  std::vector<bool> get() {
    std::lock_guard lk(mu);
    return seen;
  }
};

// Long enough to start a worker, short enough that five timeouts in a row cost only about a
// quarter of a second.
constexpr auto SHORT = std::chrono::milliseconds(50);

TEST(TimedKeyStore, StoreThatNeverAnswers) {
  auto inner = std::make_shared<MemoryStore>();
  auto gated = std::make_shared<GatedStore>(inner);
  TimedKeyStore timed(gated, SHORT);
  Reports reports;
  timed.set_observer(reports.observer());

  EXPECT_TRUE(timed.is_os_store());  // answered on the caller's thread, no report
  struct Op { const char* name; std::function<Result<void, StateError>()> call; };
  const Op ops[] = {
      {"load", [&]() -> Result<void, StateError> {
         // load returns a secret where the other calls return void, so its value is dropped and
         // only the error kept to fit the table.
         auto r = timed.load(Entry::identity);
         if (!r) return unexpected(r.error());
         return {};
       }},
      {"create_both", [&] { return timed.create_both(secret_of(1), secret_of(2)); }},
      {"create_one", [&] { return timed.create_one(Entry::identity, secret_of(1)); }},
      {"delete_all", [&] { return timed.delete_all(); }},
      {"replace_state_key", [&] { return timed.replace_state_key(secret_of(3)); }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    auto r = op.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), StateErrc::KeyStoreTimeout);
    EXPECT_EQ(r.error().fmt(), "the key store did not answer within the time limit");
  }
  // One false for each of the five calls; is_os_store added none.
  EXPECT_EQ(reports.get(), std::vector<bool>(5, false));

  // The abandoned calls still run to their end once the store answers.
  gated->open_gate();
  // Waits at most about 5 seconds, 500 rounds of 10 milliseconds, and reads the counter under the
  // store's lock because the worker may be changing it.
  for (int i = 0; i < 500 && inner->creates_both_now() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(inner->creates_both_now(), 1);
}

// A new device's keys that land after their caller gave up belong to no device: they
// are removed again, so none stay in a store that nobody reads.
TEST(TimedKeyStore, AbandonedCreateIsTakenBackWhenItLands) {
  auto inner = std::make_shared<MemoryStore>();
  auto gated = std::make_shared<GatedStore>(inner);
  TimedKeyStore timed(gated, SHORT);
  auto r = timed.create_both(secret_of(4), secret_of(5));
  ASSERT_FALSE(r);
  gated->open_gate();
  // Poll the store, not a clock: the write lands whenever the worker gets to it.
  for (int i = 0; i < 500 && inner->creates_both_now() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(inner->creates_both_now(), 1);
  // The slots are also empty before the late write lands, so this check means something only after
  // the counter above has reached 1. From then on, empty slots show that the keys were written and
  // removed again.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    auto id = inner->load(Entry::identity);
    auto sk = inner->load(Entry::state_key);
    // Both loads must succeed and both must find nothing; one secret left behind keeps the loop
    // going.
    gone = id && !*id && sk && !*sk;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);

  // One that answers in time keeps what it wrote.
  auto kept = timed.create_both(secret_of(6), secret_of(7));
  ASSERT_TRUE(kept) << kept.error().fmt();
  auto id = timed.load(Entry::identity);
  ASSERT_TRUE(id && *id);
  EXPECT_TRUE(same(**id, secret_of(6)));
}

TEST(TimedKeyStore, WorkerThatThrowsIsATimeoutAtOnce) {
  auto gated = std::make_shared<GatedStore>(std::make_shared<MemoryStore>());
  gated->throws = true;
  // The limit is 60 seconds and the bound below 30, so the test fails if the exception is only
  // noticed when the limit runs out.
  TimedKeyStore timed(gated, std::chrono::seconds(60));
  Reports reports;
  timed.set_observer(reports.observer());
  const auto start = std::chrono::steady_clock::now();
  auto r = timed.load(Entry::identity);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), StateErrc::KeyStoreTimeout);
  EXPECT_EQ(reports.get(), std::vector<bool>{false});
  gated->open_gate();
}

TEST(TimedKeyStore, WhatIsReported) {
  // An empty reports list means the observer must not be called: with a malformed or inconsistent
  // entry the store did answer, so neither true nor false is sent.
  struct Case { const char* name; std::optional<StateError> error; std::vector<bool> reports; };
  const Case cases[] = {
      {"success, even without an entry", std::nullopt, {true}},
      {"unreachable", StateError::key_store_unreachable("x"), {false}},
      {"io", StateError::io_other("disk"), {false}},
      {"malformed: no report", StateError(StateErrc::EntryMalformed), {}},
      {"inconsistent: no report", StateError(StateErrc::KeyStoreInconsistent), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<MemoryStore>();
    // load_error_entry stays unset, so the error applies to the state_key load below; without an
    // error the empty slot is returned as a success.
    inner->load_error = c.error;
    TimedKeyStore timed(inner, std::chrono::seconds(30));
    Reports reports;
    timed.set_observer(reports.observer());
    auto r = timed.load(Entry::state_key);
    EXPECT_EQ(r.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(r.error().fmt(), c.error->fmt());  // passed through unchanged
    }
    EXPECT_EQ(reports.get(), c.reports);
  }
}

TEST(TimedKeyStore, ObserverInstalledLaterIsUsedAndSecretsPassThrough) {
  auto inner = std::make_shared<MemoryStore>();
  TimedKeyStore timed(inner, std::chrono::seconds(30));
  ASSERT_TRUE(timed.create_both(secret_of(7), secret_of(8)));  // no observer: nothing to call
  Reports reports;
  timed.set_observer(reports.observer());
  auto got = timed.load(Entry::identity);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(same(**got, secret_of(7)));
  EXPECT_EQ(reports.get(), std::vector<bool>{true});
  // A null observer switches reporting off: the load below succeeds, yet the count stays at 1.
  timed.set_observer(nullptr);
  ASSERT_TRUE(timed.load(Entry::identity));
  EXPECT_EQ(reports.get().size(), 1u);
}

TEST(TimedKeyStore, ConditionObserverRaisesAndClears) {
  std::vector<std::pair<std::uint8_t, bool>> calls;
  auto observer = condition_observer([&](std::uint8_t c, bool on) { calls.emplace_back(c, on); });
  (*observer)(false);
  (*observer)(true);
  ASSERT_EQ(calls.size(), 2u);
  // The flag is inverted on the way: a report of false raises the condition with true, and a
  // report of true clears it with false.
  EXPECT_EQ(calls[0], std::make_pair(KEY_STORE_UNREACHABLE_CONDITION, true));
  EXPECT_EQ(calls[1], std::make_pair(KEY_STORE_UNREACHABLE_CONDITION, false));
}

}  // namespace
}  // namespace vantor::keystore_os
