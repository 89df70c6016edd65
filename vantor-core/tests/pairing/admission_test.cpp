/*
 * Checks who an invitation admits, how a joiner spaces its connection attempts, and the limits and
 * error classes around both. The code under test takes the current time as an argument, so expiry,
 * blocking and staggering are tested by passing later times instead of waiting. Admission tests
 * share one invitation per test. The race tests drive a state machine by hand: they ask for the
 * next step, and report each attempt that ended before asking again.
 */
#include <gtest/gtest.h>

#include "pair_fixture.hpp"
#include "pairing/race.hpp"
#include "engine/pairing_mgr/pairing_engine.hpp"
#include "pairing/joiner.hpp"

namespace vantor::pairing::testing {
namespace {

using K = PairingError::Kind;
using namespace std::chrono_literals;

// Gives each test a fresh invitation that expires 180 s after t0. The order of the members
// matters: the invitation is built from the runtime, the device and t0, and is destroyed before
// them.
class Admission : public ::testing::Test {
 protected:
  rt::Runtime rt{1, 1};
  Device dev{0x61, "Desk"};
  const rt::Clock::time_point t0 = rt::Clock::now();
  std::shared_ptr<pm::Invitation> inv = make_invitation(dev, rt.executor(), fixed_cap(1), t0 + 180s);
  const pm::SourceIp a{10, 0, 0, 1}, b{10, 0, 0, 2};
};

TEST_F(Admission, ExpiryIsStrictAndACancelledInvitationAdmitsNobody) {
  EXPECT_TRUE(pm::admit_attempt(inv, a, t0 + 180s - 1ms));
  // The expiry instant itself is already too late; one millisecond earlier was still in time.
  EXPECT_EQ(pm::admit_attempt(inv, a, t0 + 180s).error().kind(), K::CapabilityExpired);
  EXPECT_EQ(pm::claim_invitation(*inv, t0 + 180s).error().kind(), K::CapabilityExpired);
  inv->cancel();
  EXPECT_EQ(pm::admit_attempt(inv, std::nullopt, t0).error().kind(), K::Cancelled);
  EXPECT_EQ(pm::claim_invitation(*inv, t0).error().kind(), K::Cancelled);
}

TEST_F(Admission, FourAttemptsWithASourceRunAtOnceAndRelayedOnesAreNotCounted) {
  std::vector<pm::Admission> held;
  // The admissions are kept because each one's guard holds its slot; dropping them would free the
  // slots at once.
  for (int i = 0; i < 4; ++i) held.push_back(std::move(*pm::admit_attempt(inv, a, t0)));
  // The fifth attempt comes from another address and is refused too, so the limit covers the
  // invitation and not each source.
  EXPECT_EQ(pm::admit_attempt(inv, b, t0).error().kind(), K::TooManyConcurrent);
  auto relayed = pm::admit_attempt(inv, std::nullopt, t0);
  ASSERT_TRUE(relayed);
  EXPECT_FALSE(relayed->guard.armed());
  // A slot comes back once, even when released twice (the claim, then the end).
  held[0].guard.release();
  held[0].guard.release();
  // Four slots minus one for the double release and one for the guard destroyed here leaves two.
  held.pop_back();
  EXPECT_EQ(inv->state.running_attempts, 2u);
  EXPECT_TRUE(pm::admit_attempt(inv, b, t0));
}

TEST_F(Admission, ThreeInvalidProofsBlockTheirSourceForSixtySeconds) {
  for (auto t : {t0, t0 + 10s, t0 + 20s}) pm::note_invalid_proof(*inv, a, t);
  pm::note_invalid_proof(*inv, std::nullopt, t0);  // a relayed joiner's proof is never recorded
  // All three proofs, at 0, 10 and 20 s, are less than 60 s old here. At 60 s the first drops out,
  // and the two that remain do not block.
  EXPECT_EQ(pm::admit_attempt(inv, a, t0 + 59s).error().kind(), K::TooManyInvalidProofs);
  EXPECT_TRUE(pm::admit_attempt(inv, b, t0 + 59s));
  EXPECT_TRUE(pm::admit_attempt(inv, std::nullopt, t0 + 59s));
  EXPECT_TRUE(pm::admit_attempt(inv, a, t0 + 60s));  // the oldest is 60 s old now
}

TEST_F(Admission, OnlyTheFirstClaimWinsAndItWakesTheOthers) {
  auto waiting = pm::admit_attempt(inv, a, t0);
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting->claimed_at_admission);
  ASSERT_TRUE(pm::claim_invitation(*inv, t0));
  EXPECT_EQ(pm::claim_invitation(*inv, t0).error().kind(), K::CapabilityConsumed);
  EXPECT_TRUE(waiting->changed->try_receive());
  // A claimed invitation still admits an attempt, but flags it, so the latecomer can tell it has
  // lost without waiting for a wake-up.
  auto late = pm::admit_attempt(inv, b, t0);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->claimed_at_admission);
  inv->cancel();  // claimed is final
  EXPECT_EQ(inv->status(), pm::InvitationStatus::claimed);
}

TEST(RaceState, StaggersDirectStartsAndStartsTheRelayLater) {
  using S = race::RaceState::Step::Kind;
  const auto t0 = rt::Clock::now();
  std::vector<SocketAddr> four;
  for (std::uint8_t i = 1; i <= 4; ++i) four.push_back(SocketAddr::v4(10, 0, 0, i, 9));
  // The second argument says a relay is available. In next, the number is how many attempts hold a
  // connection at that moment.
  race::RaceState r(four, true, t0);
  auto s = r.next(t0, 0);
  ASSERT_EQ(s.kind, S::StartDirect);
  EXPECT_EQ(s.index, 0u);
  EXPECT_EQ(s.id, 0u);
  s = r.next(t0 + 100ms, 1);
  ASSERT_EQ(s.kind, S::Wait);
  // Direct attempts start 250 ms apart, so a call at 100 ms is told when to come back.
  EXPECT_EQ(s.wake, t0 + 250ms);
  EXPECT_EQ(r.next(t0 + 250ms, 1).kind, S::StartDirect);
  EXPECT_EQ(r.next(t0 + 500ms, 2).kind, S::StartDirect);
  // Three hold a connection: the fourth waits past its stagger time.
  s = r.next(t0 + 800ms, 3);
  ASSERT_EQ(s.kind, S::Wait);
  EXPECT_EQ(s.wake, t0 + 1500ms);  // only the relay's due time is left to wake for
  EXPECT_EQ(r.next(t0 + 1000ms, 3).kind, S::Wait);
  s = r.next(t0 + 1500ms, 3);
  // The relay starts at 1500 ms even with three connections held, the limit that keeps the fourth
  // direct candidate waiting.
  ASSERT_EQ(s.kind, S::StartRelay);
  // Ids count attempts of both kinds, while index points into the candidate list: the relay takes
  // id 3 and candidate 3 is still to come.
  EXPECT_EQ(s.id, 3u);
  // An attempt that ends unanswered lets the next candidate start at once.
  r.attempt_ended();
  r.unanswered(race::AttemptKind::Direct, std::nullopt, t0 + 1600ms);
  s = r.next(t0 + 1600ms, 2);
  ASSERT_EQ(s.kind, S::StartDirect);
  EXPECT_EQ(s.index, 3u);
}

TEST(RaceState, NoDirectAddressStartsTheRelayAtOnceAndNothingEndsAtOnce) {
  using S = race::RaceState::Step::Kind;
  const auto t0 = rt::Clock::now();
  race::RaceState with_relay({}, true, t0);
  // With no direct attempt to favour, the relay does not wait for its 1500 ms.
  EXPECT_EQ(with_relay.next(t0, 0).kind, S::StartRelay);
  race::RaceState nothing({}, false, t0);
  EXPECT_EQ(nothing.next(t0, 0).kind, S::NoAnswer);
  EXPECT_EQ(nothing.last_relay_class(), std::nullopt);

  race::RaceState fast({SocketAddr::v4(10, 0, 0, 1, 9)}, true, t0);
  EXPECT_EQ(fast.next(t0, 0).kind, S::StartDirect);
  fast.attempt_ended();
  fast.unanswered(race::AttemptKind::Direct, std::nullopt, t0 + 200ms);
  EXPECT_EQ(fast.next(t0 + 200ms, 0).kind, S::StartRelay);  // every direct attempt answered nothing
  fast.attempt_ended();
  fast.unanswered(race::AttemptKind::Relay, race::RelayClass::token_refused, t0 + 300ms);
  EXPECT_EQ(fast.next(t0 + 300ms, 0).kind, S::NoAnswer);
  EXPECT_EQ(fast.last_relay_class(), race::RelayClass::token_refused);
}

TEST(RaceClaim, HandshakeSlotsAreGrantedWhileFewerThanThreeAreHeld) {
  race::HandshakeSlots slots;
  EXPECT_TRUE(slots.try_acquire());
  EXPECT_TRUE(slots.try_acquire());
  EXPECT_TRUE(slots.try_acquire());
  EXPECT_FALSE(slots.try_acquire());
  // Five releases against three held slots: the count must stop at 0, not go below it and allow
  // extra handshakes.
  for (int i = 0; i < 5; ++i) slots.release();
  EXPECT_EQ(slots.held(), 0u);
}

TEST(JoinLimits, ConnectLimitsAndSlotTtls) {
  struct Case { const char* addr; int secs; };
  const Case cases[] = {
      {"192.168.1.20:1", 3}, {"192.169.1.20:1", 10}, {"100.64.0.1:1", 3}, {"100.127.255.254:1", 3},
      {"100.128.0.1:1", 10}, {"172.16.0.1:1", 3},    {"172.31.255.255:1", 3}, {"172.32.0.1:1", 10},
      {"[fd12::1]:1", 3},    {"[fc00::1]:1", 3},     {"[2001:db8::1]:1", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(joiner::connect_limit(*SocketAddr::parse(c.addr)), std::chrono::seconds(c.secs));
  }
  EXPECT_EQ(pm::slot_ttl(400ms), 1u);
  // Lifetimes are whole seconds kept between 1 and 180. 59.5 s becomes 60, while negative or huge
  // durations end at the nearer bound.
  EXPECT_EQ(pm::slot_ttl(59500ms), 60u);
  EXPECT_EQ(pm::slot_ttl(179500ms), 180u);
  EXPECT_EQ(pm::slot_ttl(-5s), 1u);
  EXPECT_EQ(pm::slot_ttl(std::chrono::hours(1000000)), 180u);
}

TEST(JoinLimits, RelayFailureClasses) {
  using E = relay_client::RelayError;
  using C = race::RelayClass;
  using RC = protocol::relay::RelayErrorCode;
  // An invalid URL has no class. HTTP status 401 counts as a refused token but 503 as unreachable,
  // and a missing listener shares the general relay error with protocol faults.
  struct Case { E e; std::optional<C> want; };
  const Case cases[] = {
      {E::InvalidUrl("x"), std::nullopt},        {E::Unreachable("x"), C::unreachable},
      {E::Tls(), C::tls_failure},                {E::HttpStatus(401), C::token_refused},
      {E::HttpStatus(503), C::unreachable},      {E::Relay(RC::unauthorized), C::token_refused},
      {E::Relay(RC::not_found), C::not_found},   {E::Relay(RC::timeout), C::timeout},
      {E::Relay(RC::no_listener), C::relay_error}, {E::Protocol("x"), C::relay_error},
  };
  for (const auto& c : cases) EXPECT_EQ(joiner::relay_class_of(c.e), c.want);
}

}  // namespace
}  // namespace vantor::pairing::testing
