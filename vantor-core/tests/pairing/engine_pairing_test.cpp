/*
 * Drives two complete engines through the invite and join calls, then checks what their hosts
 * recorded and what their databases hold. A typical test creates an invitation on a, gives its
 * link to b and waits for both hosts to report a finish, since join returns a handle before the
 * pairing is over. Other tests change the SAS answer, the offered addresses or the relay set-up to
 * reach refusals, cancelling and the relay path. The last test works without a peer engine and
 * checks who owns the engine and a stream's permit.
 */
#include <gtest/gtest.h>

#include "crypto/derive.hpp"
#include "engine_fixture.hpp"
#include "rt/memory_stream.hpp"
#include "store/relays.hpp"
#include "test_relay.hpp"

namespace vantor::pairing::testing {
namespace {

using pm::PairingState;

// rt must stay the first member: both engines keep a reference to it and block on it in their
// destructors, and members are destroyed in reverse order.
class EnginePairing : public ::testing::Test {
 protected:
  rt::Runtime rt{2, 2};
  EngineUnderTest a{rt, 0x31, "Desk"};
  EngineUnderTest b{rt, 0x32, "Laptop"};

  // For invitations that are expected to succeed. A failure is recorded with its message and code,
  // and the caller goes on with an empty result.
  pm::InviteResult invite(EngineUnderTest& e, std::uint32_t ttl = 180, std::optional<bool> relay = std::nullopt) {
    auto r = rt::block_on(rt, pm::create_invite(e.eng, ttl, relay));
    EXPECT_TRUE(r) << (r ? "" : r.error().message.value_or("") + " " + std::to_string(r.error().code));
    return r ? std::move(*r) : pm::InviteResult{};
  }
  // Hands the error back instead of checking it, because some tests expect a refusal.
  Result<pm::Handle, engine::api::ApiError> join(EngineUnderTest& e, const std::string& link) {
    return rt::block_on(rt, pm::join(e.eng, link));
  }
};

// The full direct path, with both hosts accepting their prompts. The join with the same link at
// the end has to come after the first pairing has finished, as it relies on the code being used
// up.
TEST_F(EnginePairing, TwoEnginesPairDirectlyAndKnowEachOther) {
  auto inv = invite(a);
  // A phone that opens the link loads a page from its host: the one this build names.
  ASSERT_EQ(inv.link.rfind("https://" BRINDLEX_PAIRING_HOST "/#", 0), 0u) << inv.link;
  EXPECT_EQ(a.eng->manager->list().size(), 1u);
  auto h = join(b, inv.link);
  ASSERT_TRUE(h);
  // join only starts the attempt. Waiting for both finishes is what makes the reads of finished,
  // prompts and the databases below meaningful.
  ASSERT_TRUE(a.host->wait_finished(1));
  ASSERT_TRUE(b.host->wait_finished(1));

  const auto id_a = crypto::peer_id(a.dev.identity->public_key);
  const auto id_b = crypto::peer_id(b.dev.identity->public_key);
  const auto fa = a.host->finished.at(0), fb = b.host->finished.at(0);
  EXPECT_TRUE(fa.success);
  EXPECT_EQ(fa.peer_id, id_b);
  // A handle stays the same from its creation to the finish: the inviter's comes from the
  // invitation, the joiner's from join.
  EXPECT_EQ(fa.handle, inv.handle);
  EXPECT_TRUE(fb.success);
  EXPECT_EQ(fb.peer_id, id_a);
  EXPECT_EQ(fb.handle, *h);
  EXPECT_EQ(a.host->prompts.at(0).stage.sas, b.host->prompts.at(0).stage.sas);
  EXPECT_EQ(a.host->prompts.at(0).stage.remote_name, "Laptop");
  EXPECT_EQ(b.host->prompts.at(0).stage.remote_name, "Desk");
  EXPECT_EQ(a.host->prompts.at(0).stage.remote_fingerprint, crypto::fingerprint(b.dev.identity->public_key));
  EXPECT_EQ(a.host->new_peers, std::vector<std::string>{id_b});
  // A finished pairing leaves the list; before the join a had one entry here.
  EXPECT_TRUE(a.eng->manager->list().empty());
  EXPECT_TRUE(b.eng->manager->list().empty());

  // The joiner's record went dialing -> bound -> sas -> confirmed.
  std::vector<PairingState> states;
  // Sessions are recorded in the order they were published, so comparing the whole vector also
  // rules out skipped, repeated or extra states.
  for (const auto& s : b.host->sessions) states.push_back(s.state);
  EXPECT_EQ(states, (std::vector<PairingState>{PairingState::dialing, PairingState::bound, PairingState::sas,
                                               PairingState::confirmed}));
  EXPECT_EQ(a.dev.text("SELECT display_name FROM peers WHERE status = 'trusted'"), "Laptop");
  EXPECT_EQ(b.dev.text("SELECT display_name FROM peers WHERE status = 'trusted'"), "Desk");
  // The address that worked is kept as observed, with its success time.
  EXPECT_EQ(b.dev.count("SELECT count(*) FROM peer_addresses WHERE last_success_at IS NOT NULL"), 1);

  // The code is used up on the joiner's side.
  auto again = join(b, inv.link);
  // The refusal is the result of join itself, so no finish event has to be awaited.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, 111u);
}

// Only b says no, yet both hosts are told 114. At this level the code does not show which side
// rejected.
TEST_F(EnginePairing, AJoinerThatRejectsEndsBothWithCode114) {
  // Has to be set before the join, since publish_sas reads it when the prompt arrives.
  b.host->answer = false;
  auto inv = invite(a);
  ASSERT_TRUE(join(b, inv.link));
  ASSERT_TRUE(a.host->wait_finished(1));
  ASSERT_TRUE(b.host->wait_finished(1));
  EXPECT_FALSE(a.host->finished.at(0).success);
  EXPECT_EQ(a.host->finished.at(0).error_code, 114u);
  EXPECT_EQ(b.host->finished.at(0).error_code, 114u);
  EXPECT_EQ(a.dev.count("SELECT count(*) FROM peers"), 0);
}

// An engine has one current invitation: creating the second ends the first with 205 and leaves
// only the second in the list.
TEST_F(EnginePairing, ANewInvitationCancelsTheOldOne) {
  auto first = invite(a);
  auto second = invite(a);
  ASSERT_TRUE(a.host->wait_finished(1));
  EXPECT_EQ(a.host->finished.at(0).handle, first.handle);
  EXPECT_EQ(a.host->finished.at(0).error_code, 205u);
  auto list = a.eng->manager->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].handle, second.handle);
  EXPECT_NE(first.link, second.link);
  // A join with the cancelled code reaches the current invitation, whose key its
  // proof does not match; that invitation stays open.
  ASSERT_TRUE(join(b, first.link));
  ASSERT_TRUE(b.host->wait_finished(1));
  EXPECT_EQ(b.host->finished.at(0).error_code, 112u);
  // The single entry is still the cancelled first invitation, so the failed proof added no finish
  // on the inviter's side.
  EXPECT_EQ(a.host->finished.size(), 1u);
  EXPECT_TRUE(a.eng->manager->is_current_invitation(second.handle));
}

// Tries the values just outside the allowed range, 0 and 181, and then an explicit request for a
// relay on a device that has none.
TEST_F(EnginePairing, RefusalsOfTheInviteAndJoinMethods) {
  struct Case { std::uint32_t ttl; std::optional<bool> relay; std::uint32_t code; const char* text; };
  const Case cases[] = {
      {0, std::nullopt, 0x8004, "ttl must be 1..=180 seconds"},
      {181, std::nullopt, 0x8004, "ttl must be 1..=180 seconds"},
      {60, true, 0x8004, "no relay is configured on this device"},
  };
  for (const auto& c : cases) {
    auto r = rt::block_on(rt, pm::create_invite(a.eng, c.ttl, c.relay));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.text);
  }
  // With neither an address nor a relay a link would lead nowhere. The relay argument is left
  // unset here, which gives a different message from the explicit request above.
  a.eng->invite_addresses = [] { return std::vector<SocketAddr>{}; };
  auto none = rt::block_on(rt, pm::create_invite(a.eng, 60, std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "the device has no address to put into the link and no relay is set");
  // None of the refused calls may leave an invitation behind.
  EXPECT_TRUE(a.eng->manager->list().empty());

  auto bad = join(b, "https://x/#v=1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, 0x8004u);
  EXPECT_EQ(bad.error().message, "not a pairing URI");
}

// Pairs with no direct address on offer, so success shows that the relay path works by itself.
TEST_F(EnginePairing, TwoEnginesPairThroughTheRelaysPairingSlot) {
  test_relay::TestRelay relay;
  // The test relay brings its own CA, so both engines get a TLS configuration that accepts its
  // root.
  auto tls = relay_client::tls::client_config({relay.ca().root_der});
  ASSERT_TRUE(tls);
  a.eng->relay_tls = *tls;
  b.eng->relay_tls = *tls;
  {
    // The block limits how long the database stays locked; the invitation made afterwards works on
    // the same store.
    auto ref = a.dev.store.db.lock();
    auto added = store::add_relay(**ref, relay.url(), Bytes(16, 7), true, 1);
    ASSERT_TRUE(added) << added.error().fmt();
  }
  a.eng->invite_addresses = [] { return std::vector<SocketAddr>{}; };  // reachable through the relay only
  auto inv = invite(a);
  ASSERT_FALSE(inv.relay_class);
  // Checks that the link names a relay and no address. Otherwise the pairing could succeed
  // directly and prove nothing about the relay.
  ASSERT_NE(inv.link.find("&relay="), std::string::npos);
  ASSERT_EQ(inv.link.find("&addrs="), std::string::npos);
  ASSERT_TRUE(join(b, inv.link));
  ASSERT_TRUE(a.host->wait_finished(1));
  ASSERT_TRUE(b.host->wait_finished(1));
  EXPECT_TRUE(a.host->finished.at(0).success) << a.host->finished.at(0).error_code.value_or(0);
  EXPECT_TRUE(b.host->finished.at(0).success) << b.host->finished.at(0).error_code.value_or(0);
  // The inviter's shared relay reaches the joiner as the peer's supplied relay.
  EXPECT_EQ(b.dev.text("SELECT supplied_relay_url FROM peers"), relay.url());
  EXPECT_EQ(b.dev.count("SELECT count(*) FROM peer_addresses"), 0);
}

TEST_F(EnginePairing, CancellingADialingJoinEndsItsTaskAndReports205) {
  // An inviter address where nothing answers: the direct attempt would wait for its limit.
  auto silent = transport::quic::configure_server(rt.executor(), SocketAddr::v4_loopback(0));
  ASSERT_TRUE(silent);
  auto silent_addr = *transport::quic::local_addr(*silent);
  a.eng->invite_addresses = [silent_addr] { return std::vector<SocketAddr>{silent_addr}; };
  auto inv = invite(a);
  auto h = join(b, inv.link);
  ASSERT_TRUE(h);
  // Cancels while the attempt is still dialing; the finish event must follow without waiting for
  // the dial to reach its limit.
  ASSERT_TRUE(b.eng->manager->cancel(*h));
  ASSERT_TRUE(b.host->wait_finished(1));
  EXPECT_EQ(b.host->finished.at(0).error_code, 205u);
  EXPECT_TRUE(b.eng->manager->list().empty());
  // The finish event does not prove that the join's task has ended, so its handle is taken from
  // the tracked list and awaited. b accepted no connections, which is why exactly one task is
  // expected.
  std::vector<rt::TaskHandle> tasks;
  {
    std::lock_guard l(*b.tasks_mutex);
    tasks = *b.tasks;
  }
  ASSERT_EQ(tasks.size(), 1u);
  rt::block_on(rt, [](rt::TaskHandle t) -> boost::asio::awaitable<void> { (void)co_await t.finished(); }(tasks[0]));
  EXPECT_TRUE(tasks[0].is_finished());
  // Nothing was claimed, so the code is still unused on the joiner's side.
  EXPECT_EQ(b.dev.count("SELECT count(*) FROM used_pairing_codes"), 0);
  rt::block_on(rt, transport::quic::shutdown(*silent));
}

// The engine's accept loop holds this hand-over for its whole life; it must neither keep
// a released pairing engine alive nor hold on to a stream's permit once it is gone.
TEST(PairingHandover, HoldsThePairingEngineWeaklyAndDropsStreamsOnceItIsGone) {
  rt::Runtime rt{1, 1};
  Device dev{0x41, "Desk"};
  auto eng = std::make_shared<pm::PairingEngine>(rt, dev.store);
  // This host never gets a manager or an executor, and no accept loop runs, so eng is the only
  // strong reference the test keeps to the engine.
  eng->manager = std::make_shared<pm::PairingManager>(std::make_shared<RecordingHost>());
  auto handover = pm::inviter_sessions(eng);
  std::weak_ptr<pm::PairingEngine> weak = eng;
  // Drops that reference while handover is still alive. An expired weak pointer shows that
  // handover does not own the engine.
  eng.reset();
  EXPECT_TRUE(weak.expired());

  rt::Semaphore permits(rt.executor(), 1);
  auto [mine, theirs] = rt::memory_stream_pair(rt.executor(), 1024);
  engine::accept::PairingStream ps;
  ps.stream = std::move(theirs);
  ps.started = rt::Clock::now();
  // Takes the only permit, so available() drops to 0. It is back at 1 below only if start_if_open
  // lets go of the stream and its permit. The check follows without a wait, so the release must be
  // done when the call returns.
  ps.permit = std::move(*permits.try_acquire());
  handover->start_if_open(std::move(ps));
  EXPECT_EQ(permits.available(), 1u);
}

}  // namespace
}  // namespace vantor::pairing::testing
