// The refresh pass and its tasks against loopback relays and a real state.db: the
// listener table follows the configuration, token sets follow peers and hours, and
// relay events tell clients what changed.
#include "engine/relay/refresh.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "engine/relay/status.hpp"
#include "relay_fixture.hpp"
#include "relay_client/url.hpp"
#include "store/provisioned.hpp"
#include "util/encoding.hpp"

namespace vantor::engine::relay {
namespace {

using namespace relay_testing;
namespace api = protocol::api;
// Counted in whole hours since the Unix epoch. The fixture's clock turns it into 491000 * 3600 +
// 60 = 1767600060 seconds.
constexpr std::uint64_t HOUR = 491000;

// Adds a settable clock to the fixture and a way to run one refresh by hand. Nothing refreshes in
// the background unless a test spawns the tick itself, so a changed row or hour has no effect
// before the next pass().
struct Refreshing : World {
  Refreshing() {
    // The clock shares ownership of the hour because ctx lives in the base class and outlives the
    // members declared here. The value is atomic because the test moves it while runtime threads
    // may be reading it. The extra 60 seconds keep the time clear of the hour boundary.
    ctx->unix_seconds = [h = hour] { return static_cast<std::int64_t>(h->load() * 3600 + 60); };
  }
  // Returns when the pass has ended, not when its listeners have connected. Changes to the table
  // can be checked right away; what a relay has received needs eventually().
  void pass() { rt::block_on(rt, refresh(ctx)); }
  std::size_t listeners() { return ctx->relays.listeners->lock_ignoring_poison()->size(); }
  static RelayKey own(const std::string& url) { return RelayKey{url, std::nullopt}; }
  bool connected(const std::string& url) {
    return connection_state_of(*ctx->relays.listeners, own(url)) == api::RelayConnection::connected;
  }
  // The connection state is visible before its event is out: a test that clears the
  // events waits for this first.
  bool connected_event(const std::string& url) {
    for (const auto& [e, minor] : events->relay_events())
      if (e.relay.url == url && e.relay.connection == api::RelayConnection::connected) return true;
    return false;
  }
  // What the listener must register for these peers (key = 32 bytes of fill + 1).
  std::vector<Bytes> expected(std::initializer_list<std::pair<std::string, std::uint8_t>> peers, std::uint64_t h) {
    TokenList all;
    for (const auto& [id, fill] : peers)
      for (auto& t : rendezvous_tokens(own_id(), id, Bytes(32, static_cast<std::uint8_t>(fill + 1)), h))
        all.push_back(t);
    // Token sets are compared element by element, so the peers' tokens must be merged into the one
    // order token_less defines. Without this the result would depend on the order in which the
    // peers are listed.
    std::sort(all.begin(), all.end(), token_less);
    std::vector<Bytes> out;
    for (const auto& t : all) out.emplace_back(t.reveal().begin(), t.reveal().end());
    return out;
  }
  // Nothing registered yet gives nullopt, which differs from a registered empty set. It compares
  // unequal to an expected vector, so polling can start before the listener has connected.
  static std::optional<std::vector<Bytes>> last_set(const test_relay::TestRelay& r) {
    auto sets = r.token_sets();
    if (sets.empty()) return std::nullopt;
    return sets.back().second;
  }
  std::shared_ptr<std::atomic<std::uint64_t>> hour = std::make_shared<std::atomic<std::uint64_t>>(HOUR);
};

TEST(RelayRefresh, TwoRelaysGetTheirListenersAndASecondPassChangesNothing) {
  Refreshing w;
  const auto peer = w.pair_peer(0x10);
  w.add_relay(w.relay.url(), Bytes(32, 1));
  w.add_relay(w.relay2.url(), Bytes(32, 2));
  w.pass();
  EXPECT_EQ(w.listeners(), 2u);
  // The tokens depend on the pair and the hour but not on the relay, so one expected set serves
  // for both: hours 490999, 491000 and 491001.
  const auto want = w.expected({{peer, 0x10}}, HOUR);
  ASSERT_EQ(want.size(), 3u);
  ASSERT_TRUE(eventually([&] { return w.last_set(w.relay) == want && w.last_set(w.relay2) == want; }));
  // Both events must be in before the log is cleared below; one arriving later would look as if
  // the second pass had published it.
  ASSERT_TRUE(eventually([&] { return w.connected_event(w.relay.url()) && w.connected_event(w.relay2.url()); }));
  auto events = w.events->relay_events();
  ASSERT_GE(events.size(), 2u);
  for (const auto& [e, minor] : events) {
    EXPECT_FALSE(e.removed);
    EXPECT_EQ(minor, 1u);
  }

  w.events->clear();
  const auto sets = w.relay.token_sets().size();
  w.pass();
  EXPECT_EQ(w.relay.control_connections(), 1u);
  EXPECT_EQ(w.relay2.control_connections(), 1u);
  EXPECT_EQ(w.relay.token_sets().size(), sets);
  EXPECT_TRUE(w.events->relay_events().empty());
}

// Tells apart two ways of applying a change: a new token set goes to the running listener, while a
// new access token needs a new listener. The relay's count of control connections shows which one
// happened.
TEST(RelayRefresh, TokenSetChangesUpdateTheListenerAndATokenChangeReplacesIt) {
  Refreshing w;
  const auto p1 = w.pair_peer(0x10);
  w.add_relay(w.relay.url(), Bytes(32, 1));
  w.pass();
  ASSERT_TRUE(eventually([&] { return w.connected(w.relay.url()); }));

  // A new peer: three more tokens, registered on the same connection.
  const auto p2 = w.pair_peer(0x20, 2000);
  w.pass();
  const auto six = w.expected({{p1, 0x10}, {p2, 0x20}}, HOUR);
  ASSERT_EQ(six.size(), 6u);
  ASSERT_TRUE(eventually([&] { return w.last_set(w.relay) == six; }));

  // The turn of the hour moves the set by one hour, still on the same connection.
  w.hour->store(HOUR + 1);
  // Moving from hour 491000 to 491001 drops the tokens of 490999 and brings in those of 491002;
  // the two hours in between stay registered.
  w.pass();
  ASSERT_TRUE(eventually([&] { return w.last_set(w.relay) == w.expected({{p1, 0x10}, {p2, 0x20}}, HOUR + 1); }));
  EXPECT_EQ(w.relay.control_connections(), 1u);

  // A new access token: a new listener under the same key, never shown as removed.
  w.add_relay(w.relay.url(), Bytes(32, 9));
  w.events->clear();
  w.pass();
  EXPECT_TRUE(eventually([&] { return w.relay.control_connections() == 2u; }));
  ASSERT_TRUE(eventually([&] { return w.connected(w.relay.url()); }));
  for (const auto& [e, minor] : w.events->relay_events()) EXPECT_FALSE(e.removed);

  // Removed from the configuration: dropped, and one removed event.
  w.events->clear();
  w.remove_relay(w.relay.url());
  w.pass();
  EXPECT_EQ(w.listeners(), 0u);
  auto events = w.events->relay_events();
  std::size_t removed = 0;
  for (const auto& [e, minor] : events) {
    if (!e.removed) continue;
    ++removed;
    EXPECT_EQ(e.relay.url, w.relay.url());
    EXPECT_EQ(minor, 1u);
  }
  EXPECT_EQ(removed, 1u);
}

// A configuration that cannot be read must not be taken for an empty one, since that would drop
// the listeners and cut the device off from its relays because of a database error.
TEST(RelayRefresh, AFailedConfigurationReadLeavesTheListenersAlone) {
  Refreshing w;
  const auto peer = w.pair_peer(0x10);
  w.add_relay(w.relay.url(), Bytes(32, 1));
  w.pass();
  const auto want = w.expected({{peer, 0x10}}, HOUR);
  ASSERT_TRUE(eventually([&] { return w.last_set(w.relay) == want && w.connected_event(w.relay.url()); }));
  w.events->clear();
  // Makes the read fail inside the real database. The hour then moves by five, so a refreshed set
  // would cover 491004 to 491006 and share no hour with the registered 490999 to 491001.
  w.exec("ALTER TABLE relays RENAME TO relays_elsewhere");
  w.hour->store(HOUR + 5);
  w.pass();
  EXPECT_EQ(w.listeners(), 1u);
  EXPECT_EQ(w.relay.control_connections(), 1u);
  EXPECT_EQ(w.last_set(w.relay), want);  // even the passed hours stay registered
  EXPECT_TRUE(w.events->relay_events().empty());
}

TEST(RelayRefresh, SuppliedRelaysGoThroughTheEnginesFilter) {
  Refreshing w;
  const auto peer = w.pair_peer(0x10, 1000, w.relay2.url());
  w.add_relay(w.relay.url(), Bytes(32, 1));
  w.pass();
  EXPECT_EQ(w.listeners(), 2u);
  const RelayKey supplied{w.relay2.url(), peer};
  EXPECT_TRUE(w.ctx->relays.listeners->lock_ignoring_poison()->count(supplied));
  ASSERT_TRUE(eventually([&] { return w.last_set(w.relay2) == w.expected({{peer, 0x10}}, HOUR); }));
  // pair_peer fills the supplied access token with 0x10 and the rendezvous key with 0x11, so this
  // also shows that the two were not mixed up.
  EXPECT_EQ(w.relay2.upgrades().back().authorization, "Bearer " + base64url_encode(Bytes(32, 0x10)));

  // The filter edits the configuration read for the pass and leaves the database row in place. The
  // supplied listener is dropped, and the device's own stays.
  w.ctx->supplied_filter = [](store::RelayConfiguration& c) { c.peer_relays.clear(); };
  w.pass();
  EXPECT_EQ(w.listeners(), 1u);
  EXPECT_FALSE(w.ctx->relays.listeners->lock_ignoring_poison()->count(supplied));
}

TEST(RelayStatus, AListenerRefusedWith401ShowsTokenRefusedUntilItConnects) {
  Refreshing w;
  w.relay.set_upgrade_policy([](const test_relay::UpgradeRequest&) {
    return test_relay::UpgradeAnswer{test_relay::UpgradeAnswer::Kind::status, 401, std::nullopt};
  });
  w.add_relay(w.relay.url(), Bytes(32, 1));
  w.pass();
  const auto key = Refreshing::own(w.relay.url());
  ASSERT_TRUE(eventually([&] { return status_of(*w.ctx->relays.listeners, key).token_refused; }));
  EXPECT_EQ(connection_state_of(*w.ctx->relays.listeners, key), api::RelayConnection::not_connected);
  EXPECT_EQ(failure_reason_of(*w.ctx->relays.listeners, key), api::RelayFailure::token_refused);
  // The listener keeps retrying at the fixture's short back-off, so the count may have passed 1 by
  // the time it is read.
  EXPECT_GE(status_of(*w.ctx->relays.listeners, key).failures, 1u);
  // The status watch published the refusal.
  ASSERT_TRUE(eventually([&] {
    for (const auto& [e, minor] : w.events->relay_events())
      if (e.relay.failure_reason == api::RelayFailure::token_refused) return true;
    return false;
  }));

  w.relay.set_upgrade_policy([](const test_relay::UpgradeRequest& r) {
    test_relay::UpgradeAnswer a;
    a.protocol = r.protocols.front();
    return a;
  });
  ASSERT_TRUE(eventually([&] { return w.connected(w.relay.url()); }));
  EXPECT_EQ(failure_reason_of(*w.ctx->relays.listeners, key), std::nullopt);
  EXPECT_EQ(status_of(*w.ctx->relays.listeners, key), (LinkHealth{true, false, 0}));
  ASSERT_TRUE(eventually([&] {
    auto events = w.events->relay_events();
    return !events.empty() && events.back().first.relay.connection == api::RelayConnection::connected &&
           !events.back().first.relay.failure_reason;
  }));
}

TEST(RelayStatus, UnknownKeysAndAClearedTableReadAsAbsent) {
  Refreshing w;
  w.add_relay(w.relay.url(), Bytes(32, 1));
  w.pass();
  const auto key = Refreshing::own(w.relay.url());
  ASSERT_TRUE(eventually([&] { return w.connected(w.relay.url()); }));
  // Same URL, but supplied by a peer: the lookup goes by the whole key and must not fall back to
  // the device's own connected listener.
  const RelayKey supplied{w.relay.url(), "somebody"};
  EXPECT_EQ(connection_state_of(*w.ctx->relays.listeners, supplied), api::RelayConnection::not_connected);
  EXPECT_EQ(status_of(*w.ctx->relays.listeners, supplied), LinkHealth{});
  connections_clear(*w.ctx->relays.listeners);
  EXPECT_EQ(w.listeners(), 0u);
  EXPECT_EQ(connection_state_of(*w.ctx->relays.listeners, key), api::RelayConnection::not_connected);
  EXPECT_EQ(failure_reason_of(*w.ctx->relays.listeners, key), std::nullopt);
  EXPECT_EQ(status_of(*w.ctx->relays.listeners, key), LinkHealth{});
}

// An entry whose listener neither connects nor fails (the relay never answers).
struct SilentEntry : Refreshing {
  SilentEntry() {
    // With no answer the listener stays unconnected at zero failures, so the record checks below
    // do not race with a change of state.
    relay.set_upgrade_policy([](const test_relay::UpgradeRequest&) {
      return test_relay::UpgradeAnswer{test_relay::UpgradeAnswer::Kind::silent, 0, std::nullopt};
    });
    rt::WatchSender<TokenList> set(rt.executor(), TokenList{});
    auto handle = relay_client::listener::spawn(rt.executor(), tls, relay_client::RelayTarget{relay.url(), std::nullopt},
                                                set.subscribe());
    entry.emplace(SecretBytes(), std::move(set), std::make_shared<relay_client::listener::ListenerHandle>(std::move(handle)));
  }
  // Aborting only asks the listener to end: wait until it has.
  ~SilentEntry() {
    // Runs before the entry, the runtime and the relay are destroyed, so the task ends while what
    // it uses still exists.
    entry->handle->task.abort();
    EXPECT_TRUE(eventually([&] { return entry->handle->task.finished(); }));
  }
  std::optional<ListenerEntry> entry;
};

TEST(RelayStatus, RecordFieldsFollowTheEntryAndItsKey) {
  SilentEntry s;
  s.entry->shared = true;
  s.entry->provisioned = true;
  const RelayKey own{"wss://r.example", std::nullopt};
  // The entry's listener was spawned for the loopback relay, yet the record must show the key's
  // URL: the key, not the listener, names the relay.
  auto st = status_entry(own, *s.entry, api::ProvisionState::busy);
  EXPECT_EQ(st.url, "wss://r.example");
  EXPECT_FALSE(st.supplied_by);
  EXPECT_TRUE(st.shared);
  EXPECT_EQ(st.connection, api::RelayConnection::not_connected);
  EXPECT_FALSE(st.failure_reason);  // never failed yet
  EXPECT_EQ(st.provision_state, api::ProvisionState::busy);

  const RelayKey supplied{"wss://r.example", "peer"};
  st = status_entry(supplied, *s.entry, api::ProvisionState::busy);
  EXPECT_EQ(st.supplied_by, "peer");
  EXPECT_FALSE(st.provision_state);  // only for own provisioned relays

  s.entry->provisioned = false;
  EXPECT_FALSE(status_entry(own, *s.entry, api::ProvisionState::busy).provision_state);
}

TEST(RelayStatus, ASharedFlagChangeAloneIsStoredWithoutAnEvent) {
  Refreshing w;
  w.add_relay(w.relay.url(), Bytes(32, 1));
  w.pass();
  ASSERT_TRUE(eventually([&] {
    auto events = w.events->relay_events();
    return !events.empty() && events.back().first.relay.connection == api::RelayConnection::connected;
  }));
  w.events->clear();
  w.exec("UPDATE relays SET shared = 1");
  w.pass();
  EXPECT_TRUE(w.events->relay_events().empty());
  // Both tables take the new flag although no client is told, so later readers of either see the
  // same value.
  EXPECT_TRUE(w.ctx->relays.listeners->lock_ignoring_poison()->at(Refreshing::own(w.relay.url())).shared);
  EXPECT_TRUE(w.ctx->relays.statuses->lock_ignoring_poison()->at(Refreshing::own(w.relay.url())).shared);
}

TEST(RelayStatus, AProvisionStateChangeAloneGoesOnlyToMinorTwo) {
  Refreshing w;
  {
    auto held = w.db.lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE(store::add_provisioned_relay(**held, w.relay.url(), Bytes(32, 4), 4000000000, 1));
  }
  w.pass();
  ASSERT_TRUE(eventually([&] {
    auto events = w.events->relay_events();
    return !events.empty() && events.back().first.relay.connection == api::RelayConnection::connected;
  }));
  EXPECT_EQ(w.events->relay_events().back().first.relay.provision_state, api::ProvisionState::ok);

  w.events->clear();
  const auto key = relay_client::normalize_relay_url(w.relay.url());
  // A claim followed by a refusal moves the provision state from ok to renewing while the
  // connection is untouched. The map goes by the normalised URL, and mark_refused takes the value
  // that the claim returned.
  auto claimed = w.ctx->refresh_map->claim(key, Clock::now(), true, false);
  ASSERT_TRUE(claimed);
  w.ctx->refresh_map->mark_refused(key, claimed->first);
  publish_status(*w.ctx);
  auto events = w.events->relay_events();
  ASSERT_EQ(events.size(), 1u);
  // A client on minor 1 has nothing new to see here, so the event names 2 as its lowest;
  // connection changes are published with 1.
  EXPECT_EQ(events[0].second, 2u);
  EXPECT_EQ(events[0].first.relay.provision_state, api::ProvisionState::renewing);
  publish_status(*w.ctx);
  EXPECT_EQ(w.events->relay_events().size(), 1u);  // nothing new, nothing sent
}

TEST(RelayRefresh, TheTickRefreshesAtOnceOnEveryWakeUpAndEndsAtStop) {
  Refreshing w;
  w.ctx->timings.refresh_interval = std::chrono::hours(1);  // only the wake-up brings passes here
  w.add_relay(w.relay.url(), Bytes(32, 1));
  auto task = rt::spawn(w.rt.executor(), refresh_tick(w.ctx), "refresh tick");
  ASSERT_TRUE(eventually([&] { return w.listeners() == 1; }));
  w.add_relay(w.relay2.url(), Bytes(32, 2));
  w.ctx->wake->signal();
  // eventually() gives up after 30 seconds, far short of the one-hour interval, so only the signal
  // can account for the second listener.
  ASSERT_TRUE(eventually([&] { return w.listeners() == 2; }));
  w.stop_sender->set(true);
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
}

TEST(RelayRefresh, APeerReachesThisDeviceThroughItsListener) {
  Refreshing w;
  // Session trust and the pairing in state.db are separate here: the session runs between the two
  // devices' ids, while the rendezvous token uses own_id() and the peer stored below.
  w.listening.trust(w.dialing);
  w.dialing.trust(w.listening);
  const auto peer = w.pair_peer(0x10);
  w.add_relay(w.relay.url(), Bytes(32, 1));
  w.pass();
  ASSERT_TRUE(eventually([&] { return w.connected(w.relay.url()) && w.last_set(w.relay).has_value(); }));
  // The peer dials with the token of its own hour, computed its own way round.
  auto token = rendezvous_token(Bytes(32, 0x11), direction_byte(w.own_id(), peer), HOUR);
  ASSERT_TRUE(token);
  auto conn = rt::block_on(w.rt, dial_relay(w.tls, w.relay.url(), *token));
  ASSERT_TRUE(conn);
  auto result = dial_session(w.rt, w.dialing, w.listening, std::move(*conn));
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  // Nothing in the test hands the listening hub a stream, so this event shows that the listener
  // accepted the relayed call and passed it on.
  auto up = w.listening.wait_for<session::hub::ev::SessionUp>(w.rt);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->peer_id, w.dialing.id);
}

}  // namespace
}  // namespace vantor::engine::relay
