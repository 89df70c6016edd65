// Token renewal of provisioned relays: the decision table, and whole attempts against
// the loopback relay's token service (refusals, limits, malformed answers).
#include "engine/provision/renewal.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/relay/refresh.hpp"
#include "protocol/cbor.hpp"
#include "relay_client/url.hpp"
#include "relay_fixture.hpp"
#include "store/provisioned.hpp"
#include "util/encoding.hpp"

namespace vantor::engine::provision {
namespace {

using namespace relay_testing;
namespace cbor = protocol::cbor;
using std::chrono::seconds;

// Calls decide directly, with no relay or store behind it. The rows fix an order of precedence: a
// running attempt blocks everything, a pending reissue then looks at retry_at alone, and only
// without a reissue can trouble or expiry lead to a renew.
TEST(RenewalDecision, FollowsTheTable) {
  // A fixed instant instead of the real clock keeps past, now and later exactly one second apart
  // on every run.
  const auto now = Clock::time_point() + std::chrono::hours(10);
  const auto past = now - seconds(1), later = now + seconds(1);
  struct Case {
    const char* name;
    bool running, reissue;
    std::optional<Clock::time_point> retry_at, renew_at;
    bool trouble, expired;
    std::optional<RenewalMode> want;
  };
  // An empty time counts as due, and so does one equal to now. A renew needs both times due: with
  // trouble set, a renew_at or a retry_at one second ahead is enough to hold it back. A reissue
  // whose retry is not due gives nothing at all, even with trouble and expiry both set; it does
  // not fall back to a renew.
  const Case cases[] = {
      {"running: never", true, true, std::nullopt, std::nullopt, true, true, std::nullopt},
      {"reissue, retry due", false, true, past, later, false, false, RenewalMode::issue},
      {"reissue, no retry pending", false, true, std::nullopt, std::nullopt, false, false, RenewalMode::issue},
      {"reissue, retry not due", false, true, later, std::nullopt, true, true, std::nullopt},
      {"trouble, all due", false, false, past, past, true, false, RenewalMode::renew},
      {"expired, nothing pending", false, false, std::nullopt, std::nullopt, false, true, RenewalMode::renew},
      {"trouble, renewal not due", false, false, std::nullopt, later, true, false, std::nullopt},
      {"trouble, retry not due", false, false, later, std::nullopt, true, false, std::nullopt},
      {"due at exactly now", false, false, now, now, true, false, RenewalMode::renew},
      {"no trouble, not expired", false, false, std::nullopt, std::nullopt, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshEntry e;
    e.running = c.running;
    e.reissue = c.reissue;
    e.retry_at = c.retry_at;
    e.renew_at = c.renew_at;
    EXPECT_EQ(decide(e, now, c.trouble, c.expired), c.want);
  }
}

// A CBOR map body with the given entries (key 2 a number, key 1 a number or bytes).
test_relay::HttpAnswer cbor_answer(unsigned status, std::optional<std::uint64_t> key1_number,
                                   std::optional<Bytes> key1_bytes, std::optional<std::uint64_t> key2) {
  cbor::Map m;
  // Callers set at most one of the two key 1 arguments; with both set the map would hold key 1
  // twice. An entry left empty is absent from the body, not encoded as null.
  if (key1_number) m.push_back({1, cbor::Value::from_u64(*key1_number)});
  if (key1_bytes) m.push_back({1, cbor::Value::from_bytes(std::move(*key1_bytes))});
  if (key2) m.push_back({2, cbor::Value::from_u64(*key2)});
  return test_relay::HttpAnswer::with_body(status, "application/cbor", cbor::to_bytes(cbor::Value::from_map(std::move(m))));
}
// Key 1 is the relay's reason and key 2 its wait hint in seconds.
test_relay::HttpAnswer hint_answer(unsigned status, std::uint64_t reason, std::uint64_t hint) {
  return cbor_answer(status, reason, std::nullopt, hint);
}
// The token length is not checked here, so a test can also send one of the wrong size.
test_relay::HttpAnswer issued_answer(Bytes token, std::uint64_t expiry) {
  return cbor_answer(201, std::nullopt, std::move(token), expiry);
}
// A renewal answer carries only a new expiry and no token, unlike the 201 of an issue.
test_relay::HttpAnswer renewed_answer(std::uint64_t expiry) { return cbor_answer(200, std::nullopt, std::nullopt, expiry); }

test_relay::UpgradeAnswer refuse_with(unsigned status) {
  return test_relay::UpgradeAnswer{test_relay::UpgradeAnswer::Kind::status, status, std::nullopt};
}

// One provisioned relay whose listener the relay refuses; the monotonic clock stands
// still at t0 and the refusal wait is zero.
struct Provisioned : World {
  // The default expiry lies far ahead, so a test that keeps it gets its attempt from the state of
  // the link and not from expiry. Tests about expiry pass 100, which counts as past, together with
  // a 503 so that the token itself is not refused.
  explicit Provisioned(std::int64_t expires_at = 4000000000, unsigned listener_refusal = 401) {
    ctx->refresh_map = std::make_shared<RefreshMap>([] { return std::uint64_t{0}; });
    // t0 is declared last in the struct, but its initializer has run before this body, so the copy
    // is valid. A test that moves the clock replaces this function and leaves t0 as the reference
    // point.
    ctx->mono_now = [t = t0] { return t; };
    relay.set_upgrade_policy([listener_refusal](const test_relay::UpgradeRequest&) { return refuse_with(listener_refusal); });
    auto held = db.lock();
    EXPECT_TRUE(held);
    EXPECT_TRUE(store::add_provisioned_relay(**held, relay.url(), Bytes(32, 4), expires_at, 1));
  }
  // Returns when the refresh does. A renewal it started may still be running then, which is why
  // the tests wait with eventually afterwards.
  void pass() { rt::block_on(rt, engine::relay::refresh(ctx)); }
  // The refresh map is looked up by the normalized URL, while the store calls and health() take
  // relay.url() as it is.
  std::string key() const { return relay_client::normalize_relay_url(relay.url()); }
  std::optional<RefreshEntry> entry() { return ctx->refresh_map->entry(key()); }
  // False as well while the relay has no entry yet, so waiting for idle also waits for the entry
  // to appear.
  bool idle() {
    auto e = entry();
    return e && !e->running;
  }
  engine::relay::LinkHealth health() {
    return engine::relay::status_of(*ctx->relays.listeners, engine::relay::RelayKey{relay.url(), std::nullopt});
  }
  // Runs passes until a renewal attempt has started and then finished.
  // No further pass while one attempt runs: on a slow machine a second pass could act on the
  // attempt's intermediate state.
  void attempt() {
    // Passes are made from inside the polled condition until the first token request arrives.
    // Requests are counted over the whole life of the relay, so this drives one attempt per
    // fixture: a second call would find the old request and make no pass. A failed ASSERT leaves
    // only this function, and the test goes on.
    ASSERT_TRUE(eventually([&] {
      const auto e = entry();
      if (relay.token_requests().empty() && !(e && e->running)) pass();
      return !relay.token_requests().empty();
    }));
    ASSERT_TRUE(eventually([&] { return idle(); }));
  }
  Bytes stored_token() {
    auto held = db.lock();
    auto t = store::relay_token(**held, relay.url());
    // A failed read and a missing token both come back as empty bytes, which differ from each
    // 32-byte token the tests compare with.
    if (!t || !*t) return {};
    return Bytes((*t)->reveal().begin(), (*t)->reveal().end());
  }
  std::int64_t stored_expiry() {
    auto held = db.lock();
    // There is no WHERE clause: the first row is taken, which fits a fixture that adds a single
    // relay.
    auto st = (*held)->connection.prepare("SELECT token_expires_at FROM relays");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->step());
    return *st->column_int64(0);
  }
  std::size_t requests(std::string_view method) {
    std::size_t n = 0;
    for (const auto& r : relay.token_requests()) n += r.method == method;
    return n;
  }
  // Exact to the tick because the clock stands still at t0. The entry and its retry_at must exist,
  // so wait for them before calling.
  Clock::duration retry_delay() { return *entry()->retry_at - t0; }

  Clock::time_point t0 = Clock::now();
};

// The 401 to the GET turns the renewal into an issue, and the POST follows without another pass
// from the test. The new token and expiry then replace the stored ones, and the entry goes back to
// ok with no reissue pending.
TEST(TokenRenewal, ARefusedTokenIsRenewedThenReissuedAndStored) {
  Provisioned w;
  w.relay.set_token_service([](const test_relay::HttpRequest& r) {
    if (r.method == "GET") return test_relay::HttpAnswer::with_body(401, "text/plain", as_bytes("no"));
    return issued_answer(Bytes(32, 0x77), 1900000000);
  });
  w.pass();
  ASSERT_TRUE(eventually([&] { return w.health().token_refused; }));
  w.attempt();
  ASSERT_TRUE(eventually([&] { return w.stored_token() == Bytes(32, 0x77); }));
  EXPECT_EQ(w.stored_expiry(), 1900000000);
  const auto requests = w.relay.token_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  // The renewal is authorized with the token being renewed, the 32 bytes of 4 stored by the
  // fixture.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + base64url_encode(Bytes(32, 4)));
  EXPECT_EQ(requests[1].method, "POST");
  const auto e = w.entry();
  EXPECT_FALSE(e->reissue);
  EXPECT_EQ(e->state, ProvisionState::ok);
  // The refusal showed as renewing. A change of the provisioning state alone goes to clients of
  // minor 2 and up only; when the link changed in the same pass, the event is for every client.
  bool renewing_seen = false;
  std::optional<protocol::ipc::RelayChanged> before;
  for (const auto& [ev, minor] : w.events->relay_events()) {
    if (ev.relay.provision_state == ProvisionState::renewing) {
      renewing_seen = true;
      // The first event has no predecessor and counts as a link change, so it is expected at minor
      // 1.
      const bool link_changed = !before || before->relay.connection != ev.relay.connection ||
                                before->relay.failure_reason != ev.relay.failure_reason;
      EXPECT_EQ(minor, link_changed ? 1u : 2u);
    }
    // Set for every event, not just the renewing ones, so each is compared with the one directly
    // before it.
    before = ev;
  }
  EXPECT_TRUE(renewing_seen);
  // The next pass restarts the listener with the new token; the relay still refuses the
  // old one, so only the new token can connect.
  const std::string renewed = "Bearer " + base64url_encode(Bytes(32, 0x77));
  w.relay.set_upgrade_policy([renewed](const test_relay::UpgradeRequest& r) {
    if (r.authorization != renewed) return refuse_with(401);
    test_relay::UpgradeAnswer a;
    a.protocol = r.protocols.front();
    return a;
  });
  w.pass();
  ASSERT_TRUE(eventually([&] { return w.health().connected; }));
  const auto upgrades = w.relay.upgrades();
  // The list also holds the earlier upgrades made with the old token, so one match is enough.
  EXPECT_TRUE(std::any_of(upgrades.begin(), upgrades.end(),
                          [&](const test_relay::UpgradeRequest& r) { return r.authorization == renewed; }));
}

TEST(TokenRenewal, IssueAnswersMapToRetryStates) {
  struct Case {
    const char* name;
    test_relay::HttpAnswer answer;
    ProvisionState state;
    std::int64_t delay_s;
    std::uint64_t failures;
  };
  // The reason, not the status, picks the state: 3 under 503 and 4 under 429 both give busy. A
  // rate limit hint of 10 is raised to 900 seconds, while the busy hints of 30 and 40 are used as
  // they are. Only the failed rows count failures: a malformed 201 counts one and waits 900, a
  // hint of 7200 lengthens that wait, and a 404 goes straight to three failures and 21600.
  const Case cases[] = {
      {"429 with a short hint", hint_answer(429, 1, 10), ProvisionState::rate_limited, 900, 0},
      {"503 issuance off", hint_answer(503, 2, 0), ProvisionState::issuance_off, 21600, 0},
      {"503 busy", hint_answer(503, 3, 30), ProvisionState::busy, 30, 0},
      {"429 busy", hint_answer(429, 4, 40), ProvisionState::busy, 40, 0},
      {"503 overloaded with a hint", hint_answer(503, 5, 7200), ProvisionState::failed, 7200, 1},
      {"201 with a 31-byte token", issued_answer(Bytes(31, 1), 5), ProvisionState::failed, 900, 1},
      {"201 without the CBOR type",
       test_relay::HttpAnswer::with_body(201, "text/plain", cbor::to_bytes(cbor::Value::from_map(cbor::Map{}))),
       ProvisionState::failed, 900, 1},
      {"404", test_relay::HttpAnswer::with_body(404, "text/plain", as_bytes("none")), ProvisionState::failed, 21600, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row keeps failures and request counts from carrying over.
    Provisioned w;
    auto answer = std::make_shared<test_relay::HttpAnswer>(c.answer);
    w.relay.set_token_service([answer](const test_relay::HttpRequest& r) {
      if (r.method == "GET") return test_relay::HttpAnswer::with_body(401, "text/plain", as_bytes("no"));
      return *answer;
    });
    w.pass();
    ASSERT_TRUE(eventually([&] { return w.health().token_refused; }));
    w.attempt();
    ASSERT_TRUE(eventually([&] { return w.requests("POST") == 1; }));
    // The POST is counted when it reaches the relay, before its answer has been handled, so the
    // entry is read only once the attempt has ended and set a retry.
    ASSERT_TRUE(eventually([&] { return w.idle() && w.entry()->retry_at; }));
    const auto e = w.entry();
    EXPECT_EQ(e->state, c.state);
    EXPECT_EQ(w.retry_delay(), seconds(c.delay_s));
    EXPECT_EQ(e->failures, c.failures);
    EXPECT_TRUE(e->reissue);  // still to be issued once the retry is due
    EXPECT_EQ(w.stored_token(), Bytes(32, 4));
    // Not due yet: a further pass starts nothing.
    w.pass();
    // The two are the GET and the POST of the one attempt. The clock has not moved, so even the
    // shortest retry, 30 seconds, is still ahead.
    EXPECT_EQ(w.relay.token_requests().size(), 2u);
  }
}

TEST(TokenRenewal, AnExpiredTokenIsRenewedOncePerRunWhenTheRelayIsNotConnected) {
  Provisioned w(/*expires_at=*/100, /*listener_refusal=*/503);
  w.relay.set_token_service([](const test_relay::HttpRequest&) { return renewed_answer(1800000000); });
  w.attempt();
  ASSERT_TRUE(eventually([&] { return w.stored_expiry() == 1800000000; }));
  EXPECT_EQ(w.requests("GET"), 1u);
  // A successful renewal also sets renew_at, here 900 seconds after t0.
  EXPECT_EQ(w.entry()->renew_at, w.t0 + seconds(900));
  // Later passes of the same run: the past expiry alone starts nothing.
  w.exec("UPDATE relays SET token_expires_at = 100");
  // At 1000 seconds the renew_at of 900 is due again and the stored expiry is back in the past.
  // What holds the renewal back is therefore the once-per-run rule and not the timer.
  w.ctx->mono_now = [t = w.t0 + seconds(1000)] { return t; };
  w.pass();
  w.pass();
  EXPECT_EQ(w.relay.token_requests().size(), 1u);
}

TEST(TokenRenewal, ARenewalRateLimitedWaitsAtLeastFifteenMinutesAndAtMostADay) {
  // The hint is clamped to 900 through 86400 seconds: 10 becomes 900, 259200 becomes 86400, and
  // 5000 passes unchanged.
  for (auto [hint, want] : {std::pair<std::uint64_t, std::int64_t>{10, 900}, {259200, 86400}, {5000, 5000}}) {
    SCOPED_TRACE(hint);
    Provisioned w(100, 503);
    w.relay.set_token_service([h = hint](const test_relay::HttpRequest&) { return hint_answer(429, 1, h); });
    w.attempt();
    const auto e = w.entry();
    // A limit on a renewal moves renew_at, whereas a limit on an issue sets retry_at.
    EXPECT_EQ(*e->renew_at - w.t0, seconds(want));
    EXPECT_EQ(e->state, ProvisionState::ok);  // state and retry unchanged
    EXPECT_FALSE(e->retry_at);
  }
}

TEST(TokenRenewal, AConnectedRelayIsLeftAloneEvenWithAPastExpiry) {
  Provisioned w(100);
  w.relay.set_upgrade_policy([](const test_relay::UpgradeRequest& r) {
    test_relay::UpgradeAnswer a;
    a.protocol = r.protocols.front();
    return a;
  });
  // The listener comes up before the provisioning pass first sees the relay.
  auto map = std::exchange(w.ctx->refresh_map, nullptr);
  w.pass();
  ASSERT_TRUE(eventually([&] { return w.health().connected; }));
  w.ctx->refresh_map = map;
  w.pass();
  // Disconnected later in the same run: the past expiry no longer counts.
  w.relay.set_upgrade_policy([](const test_relay::UpgradeRequest&) { return refuse_with(503); });
  // The refusing policy must be in place before the link is closed; otherwise the listener could
  // reconnect at once and the wait below might miss the gap.
  w.relay.close_control(std::nullopt);
  ASSERT_TRUE(eventually([&] { return !w.health().connected; }));
  w.pass();
  w.pass();
  // Covers the whole test, so neither the connected pass nor the two after the disconnect asked
  // for a token.
  EXPECT_TRUE(w.relay.token_requests().empty());
}

TEST(TokenRenewal, TheBrowserEngineCountsFailuresNotTheirReason) {
  for (auto kind : {engine::relay::HostKind::desktop, engine::relay::HostKind::browser}) {
    Provisioned w(4000000000, 503);  // unreachable, never refused
    w.ctx->host_kind = kind;
    w.relay.set_token_service([](const test_relay::HttpRequest&) { return renewed_answer(5); });
    w.pass();
    // Failures add up through the listener's own retries, without further passes. The pass after
    // this wait is the one that sees at least three of them and decides.
    ASSERT_TRUE(eventually([&] { return w.health().failures >= 3; }));
    w.pass();
    if (kind == engine::relay::HostKind::browser) {
      EXPECT_TRUE(eventually([&] { return w.requests("GET") == 1; }));
    } else {
      EXPECT_TRUE(w.relay.token_requests().empty());
    }
  }
}

TEST(TokenRenewal, AnIssuedTokenThatNoLongerMatchesTheRowIsDropped) {
  Provisioned w;
  auto db = w.db;
  const auto url = w.relay.url();
  // The handler swaps the row to 0x55 before it answers with 0x77, so the issued token arrives
  // when the row no longer holds the token the attempt began with.
  w.relay.set_token_service([db, url](const test_relay::HttpRequest& r) {
    if (r.method == "GET") return test_relay::HttpAnswer::with_body(401, "text/plain", as_bytes("no"));
    // Someone else replaced the token while the relay was issuing ours.
    auto held = db.lock();
    EXPECT_TRUE(store::update_provisioned_token(**held, url, Bytes(32, 4), ByteView(Bytes(32, 0x55)), 7));
    return issued_answer(Bytes(32, 0x77), 1900000000);
  });
  w.pass();
  ASSERT_TRUE(eventually([&] { return w.health().token_refused; }));
  const auto before = w.entry();
  w.attempt();
  // The row already holds 0x55 before the answer is sent, so its content alone proves nothing.
  // Only an idle entry after the POST shows that the issued token has been dealt with.
  ASSERT_TRUE(eventually([&] { return w.requests("POST") == 1 && w.idle(); }));
  EXPECT_EQ(w.stored_token(), Bytes(32, 0x55));
  const auto e = w.entry();
  EXPECT_TRUE(e->reissue);
  // Dropping the token leaves the generation as it was before the attempt. With no earlier entry
  // there is nothing to compare.
  EXPECT_EQ(e->generation, before ? before->generation : e->generation);
}

TEST(TokenRenewal, WakeTasksSignalAtTheirDeadlineAndEndQuietlyAtStop) {
  World w;
  auto fires = rt::spawn(w.rt.executor(), wake_task(Clock::now() - seconds(1), w.ctx->stop, w.ctx), "wake");
  ASSERT_TRUE(eventually([&] { return fires.is_finished(); }));
  EXPECT_EQ(w.ctx->wake->inbox().size(), 1u);
  // Emptied so that the last check counts only what the second task sends.
  w.ctx->wake->inbox().try_receive();

  // With a deadline a day away only the stop signal can end this task. Stop is set after the first
  // task has finished because both watch the same signal.
  auto armed = rt::spawn(w.rt.executor(), wake_task(Clock::now() + std::chrono::hours(24), w.ctx->stop, w.ctx), "wake");
  w.stop_sender->set(true);
  ASSERT_TRUE(eventually([&] { return armed.is_finished(); }));
  EXPECT_EQ(w.ctx->wake->inbox().size(), 0u);
}

}  // namespace
}  // namespace vantor::engine::provision
