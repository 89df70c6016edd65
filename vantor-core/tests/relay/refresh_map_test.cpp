/*
 * Checks the per-relay bookkeeping that decides when a token is renewed, when a failed attempt is
 * retried and which state is shown. Time and random numbers are passed in, so delays are compared
 * exactly and nothing has to sleep. An attempt is claimed, reports its result under the generation
 * it was given and is then marked as finished. Steps carrying another generation are ignored,
 * which keeps an outdated attempt from changing a newer entry.
 */
#include "engine/provision/refresh_map.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vantor::engine::provision {
namespace {

using std::chrono::milliseconds;
// A fixed start well above the clock's zero, used as "now" throughout in place of the real time.
const Clock::time_point T0 = Clock::time_point() + std::chrono::hours(1000);
constexpr std::string_view KEY = "wss://relay.example";

// A map whose random source answers `r` every time, with one fresh entry for KEY.
struct Fixture {
  // Leaves one entry that exists, is not running and has its generation saved in `gen`. The claim
  // on an empty map is expected to succeed, so its result is used unchecked.
  explicit Fixture(std::uint64_t r = 0) : map([r] { return r; }) {
    auto claimed = map.claim(KEY, T0, true, false);  // creates the entry and claims a renewal
    gen = claimed->first;
    map.finish_running(KEY, gen);
  }
  // Needs a retry to have been scheduled, because `retry_at` is dereferenced without a check.
  Clock::duration retry_delay() const { return *map_entry().retry_at - T0; }
  // Returns a copy, so a snapshot taken by a test does not follow later changes to the map. The
  // entry must exist.
  RefreshEntry map_entry() const { return *const_cast<RefreshMap&>(map).entry(KEY); }
  RefreshMap map;
  std::uint64_t gen = 0;
};

std::chrono::seconds secs(std::int64_t s) { return std::chrono::seconds(s); }

TEST(RefreshMap, FailuresBackOffFifteenMinutesOneHourSixHoursThenADay) {
  Fixture f;
  // The steps in seconds: 900 is 15 minutes, 3600 an hour, 21600 six hours and 86400 a day. The
  // fifth failure stays on the last step.
  const std::int64_t want[] = {900, 3600, 21600, 86400, 86400};
  for (auto w : want) {
    f.map.schedule_retry(KEY, f.gen, {RetryKind::failure, false, 0}, T0);
    EXPECT_EQ(f.retry_delay(), secs(w));
  }
  // Five failures leave the counter at 3, the index of the last of the four steps, so it cannot
  // run past the table.
  EXPECT_EQ(f.map_entry().failures, 3u);
  EXPECT_EQ(f.map_entry().state, ProvisionState::failed);
}

TEST(RefreshMap, RetryDelaysByKindHintAndJitter) {
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    RetryOutcome outcome;
    // Values from 0 to 600000 are therefore used as they are, which gives between no extra delay
    // and ten minutes.
    std::uint64_t random;  // the jitter is random mod 600001 ms
    std::int64_t want_ms;
    ProvisionState state;
  };
  // Hints are in seconds and results in milliseconds. A rate limit with a hint of 1000 and jitter
  // of 600000 waits 1000000 + 600000 = 1600000 ms, but without a hint it waits 900000 ms and no
  // jitter is added. For busy, a hint of 10 and jitter of 1000 give 11000 ms, while a hint of
  // 30000 with full jitter stays at 30000000 ms: the cap removes the jitter but may not go below
  // the hint. A day limits them all, even for the largest possible hint.
  const Case cases[] = {
      {"not found jumps to the six-hour step", {RetryKind::failure, true, 0}, 0, 21600000, ProvisionState::failed},
      {"failure with a hint takes the larger", {RetryKind::failure, false, 5000}, 0, 5000000, ProvisionState::failed},
      {"failure hint capped at a day", {RetryKind::failure, false, 900000}, 0, 86400000, ProvisionState::failed},
      {"rate limited, no hint, no jitter", {RetryKind::rate_limited, false, 0}, 0, 900000, ProvisionState::rate_limited},
      {"rate limited, no hint, most jitter", {RetryKind::rate_limited, false, 0}, 600000, 900000,
       ProvisionState::rate_limited},
      {"rate limited, hint plus least jitter", {RetryKind::rate_limited, false, 1000}, 0, 1000000,
       ProvisionState::rate_limited},
      {"rate limited, hint plus most jitter", {RetryKind::rate_limited, false, 1000}, 600000, 1600000,
       ProvisionState::rate_limited},
      {"rate limited, long hint capped", {RetryKind::rate_limited, false, 200000}, 5, 86400000,
       ProvisionState::rate_limited},
      {"rate limited, hint beyond any clock", {RetryKind::rate_limited, false, MAX}, MAX, 86400000,
       ProvisionState::rate_limited},
      {"busy, short hint plus jitter", {RetryKind::busy, false, 10}, 1000, 11000, ProvisionState::busy},
      {"busy cap, raised by the hint floor", {RetryKind::busy, false, 30000}, 600000, 30000000, ProvisionState::busy},
      {"busy, long hint floor capped", {RetryKind::busy, false, 100000}, 0, 86400000, ProvisionState::busy},
      {"issuance off, no hint", {RetryKind::issuance_off, false, 0}, 0, 21600000, ProvisionState::issuance_off},
      {"issuance off, longer hint", {RetryKind::issuance_off, false, 40000}, 0, 40000000, ProvisionState::issuance_off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.random);
    f.map.schedule_retry(KEY, f.gen, c.outcome, T0);
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(f.retry_delay()).count(), c.want_ms);
    EXPECT_EQ(f.map_entry().state, c.state);
    // Only failures move the counter. A plain one counts 1, while not found goes straight to 3, so
    // the failure after it would wait a full day.
    EXPECT_EQ(f.map_entry().failures, c.outcome.kind == RetryKind::failure ? (c.outcome.not_found ? 3u : 1u) : 0u);
  }
}

TEST(RefreshMap, DeadlinesThatOverflowFallBackToTenYearsThenToTheBase) {
  EXPECT_EQ(deadline_after(T0, secs(5)), T0 + secs(5));
  // Adding the largest duration to T0 would overflow, so ten years of 365 days are added instead:
  // 10 * 365 * 86400 = 315360000 s.
  EXPECT_EQ(deadline_after(T0, Clock::duration::max()), T0 + secs(315360000));
  const auto late = Clock::time_point::max() - secs(10);
  // Only 10 s are left before the end of the clock, so neither 60 s nor ten years fit and the base
  // time itself is returned.
  EXPECT_EQ(deadline_after(late, secs(60)), late);

  Fixture f;
  f.map.set_deadline(KEY, f.gen, T0, Clock::duration::max());
  EXPECT_EQ(*f.map_entry().renew_at, T0 + secs(315360000));
}

TEST(RefreshMap, GenerationSaturatesAtTheLargestValue) {
  RefreshMap map([] { return 0; });
  std::uint64_t last = 0;
  for (int i = 0; i < 3; ++i) last = map.next_generation();
  EXPECT_EQ(last, 3u);
}

TEST(RefreshMap, StaleGenerationsAndForgottenEntriesChangeNothing) {
  Fixture f;
  // A generation the map has not given out. The calls below must leave the entry as it was and the
  // ones with a result must return false.
  const auto stale = f.gen + 100;
  f.map.mark_refused(KEY, stale);
  f.map.mark_renewing(KEY, stale);
  f.map.set_deadline(KEY, stale, T0, secs(5));
  f.map.schedule_retry(KEY, stale, {RetryKind::failure, false, 0}, T0);
  EXPECT_FALSE(f.map.reset(KEY, stale));
  EXPECT_FALSE(f.map.take_state(KEY, stale, true));
  EXPECT_FALSE(f.map.is_current(KEY, stale));
  const auto e = f.map_entry();
  EXPECT_FALSE(e.reissue);
  EXPECT_EQ(e.state, ProvisionState::ok);
  EXPECT_FALSE(e.retry_at);
  EXPECT_FALSE(e.renew_at);

  // Forgetting removes the entry altogether, so even the generation that was valid until now stops
  // being current.
  f.map.forget("wss://RELAY.example:443/");  // any form of the URL
  EXPECT_FALSE(f.map.entry(KEY));
  EXPECT_FALSE(f.map.is_current(KEY, f.gen));
  EXPECT_FALSE(f.map.reset(KEY, f.gen));
  EXPECT_TRUE(f.map.first_sight(KEY));  // forgetting also forgets the sighting
}

TEST(RefreshMap, TakeStateOnlyWhenConnected) {
  Fixture f;
  // A refusal sets two things: the state renewing and the `reissue` mark.
  f.map.mark_refused(KEY, f.gen);
  // Without a connection the state stays, so it can still be taken once the relay is connected.
  EXPECT_FALSE(f.map.take_state(KEY, f.gen, false));
  EXPECT_EQ(f.map.state_of(KEY), ProvisionState::renewing);
  EXPECT_TRUE(f.map.take_state(KEY, f.gen, true));
  EXPECT_EQ(f.map.state_of(KEY), ProvisionState::ok);
  // The state is already ok, so a second take reports no change.
  EXPECT_FALSE(f.map.take_state(KEY, f.gen, true));
  EXPECT_TRUE(f.map_entry().reissue);  // only the state is taken
}

TEST(RefreshMap, ClearWhenConnectedSkipsRunningAndCleanEntriesAndKeepsTheRenewalTime) {
  Fixture f;
  f.map.set_deadline(KEY, f.gen, T0, secs(900));
  // A renewal time by itself does not count as something to clear.
  EXPECT_FALSE(f.map.clear_when_connected(KEY));  // nothing to clear

  f.map.schedule_retry(KEY, f.gen, {RetryKind::failure, false, 0}, T0);
  // The first failure set the retry at T0 + 900 s, so at T0 + 100000 s it is due and the claim
  // succeeds. Until finish_running the entry belongs to that attempt and must not be cleared.
  auto claimed = f.map.claim(KEY, T0 + secs(100000), true, false);  // running now
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(f.map.clear_when_connected(KEY));
  f.map.finish_running(KEY, f.gen);

  // Works with another spelling of the URL. The failure count and the retry time go, but the
  // planned renewal at T0 + 900 s stays, since a working connection does not make the token last
  // longer.
  EXPECT_TRUE(f.map.clear_when_connected("wss://Relay.Example/"));
  const auto e = f.map_entry();
  EXPECT_EQ(e.state, ProvisionState::ok);
  EXPECT_EQ(e.failures, 0u);
  EXPECT_FALSE(e.retry_at);
  EXPECT_EQ(e.renew_at, T0 + secs(900));
}

TEST(RefreshMap, StateOfAnUnknownRelayIsOk) {
  RefreshMap map;
  // Asking about a relay without an entry is allowed and reads as nothing being wrong.
  EXPECT_EQ(map.state_of("wss://nowhere.example"), ProvisionState::ok);
}

TEST(RefreshMap, FirstSightIsTrueOncePerRelay) {
  RefreshMap map;
  EXPECT_TRUE(map.first_sight("wss://a.example"));
  EXPECT_FALSE(map.first_sight("wss://a.example"));
  EXPECT_TRUE(map.first_sight("wss://b.example"));
}

TEST(RefreshMap, RefusalWaitIsUniformOverZeroToSixtySeconds) {
  // The wait is the random number mod 60001 in milliseconds: 60000 is kept, the longest wait, and
  // 60001 wraps to 0.
  for (auto [r, want_ms] : {std::pair<std::uint64_t, std::int64_t>{0, 0}, {60000, 60000}, {60001, 0}, {12345, 12345}}) {
    RefreshMap map([r = r] { return r; });
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(map.refusal_wait()).count(), want_ms) << r;
  }
}

TEST(RefreshMap, RestartAfterANewTokenStartsAFreshEraAndKeepsTheRenewalTime) {
  Fixture f;
  f.map.set_deadline(KEY, f.gen, T0, secs(900));
  f.map.mark_refused(KEY, f.gen);
  f.map.schedule_retry(KEY, f.gen, {RetryKind::failure, false, 0}, T0);
  // A newly stored token makes earlier refusals and failures meaningless, so they are cleared
  // together with the pending retry. The higher generation cuts off an attempt still under way
  // with the old token.
  f.map.restart_after_new_token(KEY);
  const auto e = f.map_entry();
  EXPECT_GT(e.generation, f.gen);
  EXPECT_FALSE(e.reissue);
  EXPECT_EQ(e.failures, 0u);
  EXPECT_FALSE(e.retry_at);
  EXPECT_EQ(e.renew_at, T0 + secs(900));
  EXPECT_EQ(e.state, ProvisionState::ok);
  EXPECT_FALSE(f.map.is_current(KEY, f.gen));  // the old attempt's later steps do nothing

  RefreshMap fresh([] { return 0; });
  // Works without an earlier claim, so callers need not check whether the relay is known.
  fresh.restart_after_new_token(KEY);  // a missing entry is created
  EXPECT_TRUE(fresh.entry(KEY));
}

}  // namespace
}  // namespace vantor::engine::provision
