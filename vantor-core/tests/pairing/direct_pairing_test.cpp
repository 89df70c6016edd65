/*
 * Runs whole pairings between two devices in one process and checks what each side reports and
 * stores. pair_over_quic starts an inviter task that accepts one connection and runs a session on
 * it, then waits for the joiner's race against the same loopback address. The SAS hooks of both
 * sides write what they saw into one Run. The tests vary the user decisions, the capabilities, the
 * public key in the link and whether the invitation is already claimed, then compare the outcomes
 * with the rows in each device's database.
 */
#include <gtest/gtest.h>

#include "crypto/derive.hpp"
#include "pair_fixture.hpp"
#include "pairing/inviter.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"
#include "transport/quic.hpp"

namespace vantor::pairing::testing {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using rt::Clock;
using K = PairingError::Kind;

// The answer each side's SAS hook gives; by default both accept.
struct Decisions {
  bool inviter = true;
  bool joiner = true;
};

// What both sides of one pairing left behind. The digits and names are set only when that side's
// SAS hook runs, so empty digits mean the side never reached its prompt.
struct Run {
  // Overwritten only when run_session returns. If serve() leaves early, or is aborted before that,
  // the caller still reads Interrupted.
  inviter::SessionOutcome inviter = unexpected(PairingError(K::Interrupted));
  std::optional<race::RaceResult> joiner;
  std::string inviter_digits, joiner_digits;
  std::optional<std::string> inviter_saw_name, joiner_saw_name;
  bool bound = false;
};

// One pairing over a real QUIC connection on 127.0.0.1: the inviter serves one
// stream through its session, the joiner races the link's one address.
Run pair_over_quic(rt::Runtime& rt, Device& a, Device& b, Decisions d, const SecretArray<16>& link_cap,
                   const SecretArray<16>& invite_cap, std::array<std::uint8_t, 32> link_pk, bool pre_claimed = false) {
  Run out;
  // Port 0 lets the system pick a free port; local_addr then gives the real one, which goes into
  // the joiner's link and its candidates.
  auto ep = transport::quic::configure_server(rt.executor(), SocketAddr::v4_loopback(0));
  EXPECT_TRUE(ep);
  auto addr = transport::quic::local_addr(*ep);
  // invite_cap goes into the invitation and link_cap into the joiner's link, so a caller that
  // passes two different values makes the joiner's proof fail.
  auto inv = make_invitation(a, rt.executor(), invite_cap, Clock::now() + std::chrono::seconds(180));
  if (pre_claimed) {
    EXPECT_TRUE(engine::pairing_mgr::claim_invitation(*inv, Clock::now()));
  }

  // Signals that out.inviter has been written. If serve() leaves early nothing is sent, and the
  // wait near the end runs to its limit.
  auto inviter_done = rt::Inbox<int>::bounded(rt.executor(), 1);
  // Kept as a named lambda because the coroutine reads its captures through the lambda object,
  // which must outlive the running task.
  auto serve = [&]() -> awaitable<void> {
    auto incoming = co_await transport::quic::next_incoming(*ep);
    if (!incoming) co_return;
    auto s = co_await transport::quic::accept(std::move(*incoming));
    if (!s) co_return;
    inviter::SessionInputs in;
    in.stream = std::make_unique<transport::quic::QuicStream>(std::move(*s));
    in.started = Clock::now();
    in.invitation = inv;
    in.source = pm::SourceIp{127, 0, 0, 1};
    in.invitation_claimed = std::make_shared<std::atomic<bool>>(false);
    in.bound_hook = [&out] { out.bound = true; };
    in.sas_hook = [&out, d](pm::RemoteInfo r) -> awaitable<bool> {
      out.inviter_digits = r.sas;
      out.inviter_saw_name = r.name;
      co_return d.inviter;
    };
    in.rt = &rt;
    out.inviter = co_await inviter::run_session(std::move(in));
    co_await inviter_done->send(1);
  };
  auto server = rt::spawn(rt.executor(), serve(), "test inviter");

  auto ctx = std::make_shared<joiner::JoinContext>(b.store);
  ctx->link.pk = link_pk;
  ctx->link.cap = link_cap;
  ctx->link.name = a.name;
  ctx->link.addrs = {*addr};
  ctx->settings = b.settings();
  ctx->identity = b.identity;
  ctx->rt = &rt;
  ctx->bind = [] { return true; };
  ctx->sas_hook = [&out, d](pm::RemoteInfo r) -> awaitable<bool> {
    out.joiner_digits = r.sas;
    out.joiner_saw_name = r.name;
    co_return d.joiner;
  };
  // From here on the context is shared as const; both factories hold their own reference to it.
  std::shared_ptr<const joiner::JoinContext> cctx = ctx;
  // The inviter was spawned first so that it can answer while this call waits for the race to end.
  // Waiting for the inviter before this would only stall, since it needs the joiner's connection.
  // The unnamed lambda lives until the end of the whole expression, so its captures stay valid
  // throughout block_on.
  out.joiner = rt::block_on(rt, [&]() -> awaitable<race::RaceResult> {
    race::DirectFactory direct = [cctx](SocketAddr s, std::uint64_t i, std::uint64_t id, auto slots, auto winner) {
      return joiner::join_direct(s, i, id, cctx, std::move(slots), std::move(winner));
    };
    race::RelayFactory relay = [cctx](std::uint64_t id, auto winner) { return joiner::join_via_relay(id, cctx, std::move(winner)); };
    std::vector<SocketAddr> candidates{*addr};
    co_return co_await race::run(std::move(candidates), false, direct, relay);
  }());
  // The inviter may finish after the joiner, so its signal is awaited before out is returned. The
  // 20 s limit covers runs in which serve() never signals; the task is then aborted before its
  // endpoint is shut down.
  rt::block_on(rt, [&]() -> awaitable<void> {
    (void)co_await rt::receive_until(*inviter_done, Clock::now() + std::chrono::seconds(20));
    server.abort();
    co_await transport::quic::shutdown(*ep);
  }());
  return out;
}

// Members are destroyed in reverse order, so both devices are gone before the runtime.
class DirectPairing : public ::testing::Test {
 protected:
  rt::Runtime rt{2, 2};
  Device inviter{0x11, "Desk"};
  Device joiner{0x22, "Laptop"};
};

// The plain success case: equal capabilities, the inviter's real key and two users who accept.
// Names cross over, so each hook and each peers row must show the other device's name.
TEST_F(DirectPairing, BothSidesShowTheSameDigitsAndStoreEachOther) {
  const auto cap = fixed_cap(5);
  auto r = pair_over_quic(rt, inviter, joiner, {}, cap, cap, inviter.identity->public_key);
  ASSERT_TRUE(r.inviter) << r.inviter.error().text();
  ASSERT_TRUE(r.joiner && r.joiner->joined) << (r.joiner && r.joiner->error ? r.joiner->error->text() : "");
  EXPECT_EQ(r.inviter_digits.size(), 6u);
  EXPECT_EQ(r.inviter_digits, r.joiner_digits);
  EXPECT_TRUE(r.bound);
  EXPECT_EQ(r.inviter_saw_name, "Laptop");
  EXPECT_EQ(r.joiner_saw_name, "Desk");

  // Each side must report the id derived from the other's public key, not from its own.
  const auto joiner_id = crypto::peer_id(joiner.identity->public_key);
  const auto inviter_id = crypto::peer_id(inviter.identity->public_key);
  EXPECT_EQ(r.inviter->peer_id, joiner_id);
  EXPECT_EQ(r.joiner->joined->peer_id, inviter_id);
  EXPECT_EQ(inviter.text("SELECT display_name || '/' || status FROM peers"), "Laptop/trusted");
  EXPECT_EQ(joiner.text("SELECT display_name || '/' || status FROM peers"), "Desk/trusted");
  // The joiner keeps the link's address; the inviter keeps none of the joiner's.
  EXPECT_EQ(joiner.count("SELECT count(*) FROM peer_addresses WHERE source = 'pairing'"), 1);
  EXPECT_EQ(inviter.count("SELECT count(*) FROM peer_addresses"), 0);
  // Both hold the same rendezvous key, sealed; the joiner recorded the code as used.
  EXPECT_EQ(inviter.count("SELECT count(*) FROM peers WHERE relay_rendezvous_key_enc IS NOT NULL"), 1);
  EXPECT_EQ(joiner.count("SELECT count(*) FROM used_pairing_codes"), 1);
  EXPECT_EQ(inviter.count("SELECT count(*) FROM used_pairing_codes"), 0);
}

// The side that says no reports SasRejectedLocally and the other one SasRejectedByPeer, so the
// expected kinds swap between the two cases.
TEST_F(DirectPairing, ARejectionOnEitherSideEndsBothWithoutAPeer) {
  struct Case { const char* name; Decisions d; K inviter_end; K joiner_end; };
  const Case cases[] = {
      {"inviter rejects", {false, true}, K::SasRejectedLocally, K::SasRejectedByPeer},
      {"joiner rejects", {true, false}, K::SasRejectedByPeer, K::SasRejectedLocally},
  };
  // Fresh devices for each case keep the rows of one out of the counts of the next. The first case
  // uses seeds 41 and 42 with capability 42, the second 43 and 44 with capability 44.
  std::uint8_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device a{++seed, "A"}, b{++seed, "B"};
    const auto cap = fixed_cap(seed);
    auto r = pair_over_quic(rt, a, b, c.d, cap, cap, a.identity->public_key);
    ASSERT_FALSE(r.inviter);
    EXPECT_EQ(r.inviter.error().kind(), c.inviter_end);
    ASSERT_TRUE(r.joiner && r.joiner->error);
    EXPECT_EQ(r.joiner->error->kind(), c.joiner_end);
    EXPECT_EQ(a.count("SELECT count(*) FROM peers"), 0);
    EXPECT_EQ(b.count("SELECT count(*) FROM peers"), 0);
  }
}

// The link carries capability 1 and the invitation 2. The inviter aborts with PairingProofInvalid,
// and the joiner sees the same refusal as a peer error with number 112. The inviter's digits stay
// empty because the refusal comes before its SAS hook.
TEST_F(DirectPairing, AWrongCapabilityIsRefusedAndCountsAgainstTheSource) {
  auto r = pair_over_quic(rt, inviter, joiner, {}, fixed_cap(1), fixed_cap(2), inviter.identity->public_key);
  ASSERT_FALSE(r.inviter);
  EXPECT_EQ(r.inviter.error().text(), "pairing aborted: PairingProofInvalid");
  ASSERT_TRUE(r.joiner && r.joiner->error);
  EXPECT_EQ(r.joiner->error->kind(), K::PeerError);
  EXPECT_EQ(r.joiner->error->number(), 112u);
  EXPECT_TRUE(r.inviter_digits.empty());
  EXPECT_EQ(inviter.count("SELECT count(*) FROM peers"), 0);
}

// The link names a key of 32 bytes of 9 instead of the inviter's own. The joiner gives up before
// it records the code as used.
TEST_F(DirectPairing, AnInviterWithAnotherKeyIsNotAnswered) {
  std::array<std::uint8_t, 32> other{};
  other.fill(9);
  const auto cap = fixed_cap(3);
  auto r = pair_over_quic(rt, inviter, joiner, {}, cap, cap, other);
  ASSERT_TRUE(r.joiner && r.joiner->error);
  EXPECT_EQ(r.joiner->error->kind(), K::NoAuthenticatedAnswer);
  EXPECT_EQ(joiner.count("SELECT count(*) FROM used_pairing_codes"), 0);
  EXPECT_FALSE(r.inviter);
  // Interrupted is also the starting value of Run, so this holds too when run_session never
  // returned.
  EXPECT_EQ(r.inviter.error().kind(), K::Interrupted);
}

// The final argument claims the invitation before the joiner connects. The inviter reports
// CapabilityConsumed, the joiner gets 111 from its peer, and no digits are shown to the joiner's
// user.
TEST_F(DirectPairing, AnInvitationClaimedBeforeTheHandshakeIsRefusedWith111) {
  const auto cap = fixed_cap(6);
  auto r = pair_over_quic(rt, inviter, joiner, {}, cap, cap, inviter.identity->public_key, true);
  ASSERT_FALSE(r.inviter);
  EXPECT_EQ(r.inviter.error().kind(), K::CapabilityConsumed);
  ASSERT_TRUE(r.joiner && r.joiner->error);
  EXPECT_EQ(r.joiner->error->kind(), K::PeerError);
  EXPECT_EQ(r.joiner->error->number(), 111u);
  EXPECT_TRUE(r.joiner_digits.empty());
  // The joiner had claimed its race, so the code stays recorded as used.
  EXPECT_EQ(joiner.count("SELECT count(*) FROM used_pairing_codes"), 1);
}

}  // namespace
}  // namespace vantor::pairing::testing
