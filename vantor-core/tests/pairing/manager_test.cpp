/*
 * Checks the table of pairings that a PairingManager keeps, by calling it directly and reading
 * back its list, its error codes and the events that a RecordingHost has collected. Entries go in
 * with an invitation or a joiner's task handle and move through states such as dialing, sas and
 * confirmed. A SAS decision travels through a oneshot whose sending half is handed to the manager:
 * the waiter reads true or false for a decision and no value when that half is dropped. The order
 * insert, bind_joiner, store_sas_stage, decide_sas is the one a joining session goes through.
 */
#include <gtest/gtest.h>

#include "clock/timestamp.hpp"
#include "crypto/derive.hpp"
#include "engine_fixture.hpp"

namespace vantor::pairing::testing {
namespace {

using pm::PairingRole;
using pm::PairingState;
using pm::RelayClass;

// Fills the whole handle with one byte, so different numbers give different handles and a test can
// name them by number.
pm::Handle handle(std::uint8_t b) {
  pm::Handle h{};
  h.fill(b);
  return h;
}

// Members are destroyed in reverse order, so the manager and the host go before the runtime whose
// executor the host holds. Keep rt declared first.
class Manager : public ::testing::Test {
 protected:
  rt::Runtime rt{1, 1};
  Device dev{0x51, "Desk"};
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<pm::PairingManager> m = std::make_shared<pm::PairingManager>(host);

  Manager() {
    host->ex = rt.executor();
    // Cleared so that each test makes the SAS decision itself, through decide_sas or cancel.
    host->answer.reset();
  }
  std::shared_ptr<pm::Invitation> invitation() {
    // This expiry belongs to the invitation and lies far beyond a test's running time. The number
    // passed to insert, such as 1000, is separate and comes back from list as expires_at.
    return make_invitation(dev, rt.executor(), fixed_cap(1), rt::Clock::now() + std::chrono::seconds(180));
  }
  pm::SasStage stage() { return pm::SasStage{"123456", "ff", "Laptop", 99}; }
};

TEST_F(Manager, InsertListsInOrderAndANewInvitationReturnsThePreviousOne) {
  EXPECT_TRUE(m->list().empty());
  EXPECT_EQ(m->cancel(handle(9)).error().code, 0x8005u);
  auto first = invitation();
  // The result has two layers: an error if the insert is refused, and on success the handle of the
  // invitation that the new one displaces, if there is one. Handle 2 is a joiner and displaces
  // nothing, so inserting 3 gives back 1.
  ASSERT_EQ(*m->insert(handle(1), first, PairingRole::inviter, 1000), std::nullopt);
  ASSERT_EQ(*m->insert(handle(2), rt::TaskHandle{}, PairingRole::joiner, std::nullopt), std::nullopt);
  ASSERT_EQ(*m->insert(handle(3), invitation(), PairingRole::inviter, 2000), handle(1));
  auto l = m->list();
  // Still three entries: insert only reports the displaced invitation, which stays listed until
  // its handle is cancelled.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].handle, handle(1));
  EXPECT_EQ(l[0].expires_at, 1000u);
  EXPECT_EQ(l[1].state, PairingState::dialing);
  EXPECT_EQ(l[2].handle, handle(3));
  // The caller cancels the returned handle: one finished event with 205, and the
  // invitation no longer admits anyone.
  ASSERT_TRUE(m->cancel(handle(1)));
  ASSERT_EQ(host->finished.size(), 1u);
  EXPECT_EQ(host->finished[0].error_code, 205u);
  EXPECT_EQ(first->status(), pm::InvitationStatus::cancelled);
  m->finish(handle(1), pm::PairingOutcome{});  // finishing twice publishes nothing
  EXPECT_EQ(host->finished.size(), 1u);
  EXPECT_TRUE(m->is_current_invitation(handle(3)));
}

TEST_F(Manager, AClaimedInvitationBlocksANewOneAndCannotBeCancelledBeforeItsSas) {
  auto inv = invitation();
  ASSERT_TRUE(m->insert(handle(1), inv, PairingRole::inviter, 1000));
  // Only the invitation is passed here, not the manager, so the manager's answers below have to
  // follow from the invitation's own state.
  ASSERT_TRUE(pm::claim_invitation(*inv, rt::Clock::now()));
  EXPECT_FALSE(m->is_current_invitation(handle(1)));
  EXPECT_TRUE(m->current_invitation());  // still open for the accept path
  auto refused = m->insert(handle(2), invitation(), PairingRole::inviter, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 303u);
  EXPECT_EQ(refused.error().message, "a pairing is in progress");
  // The refusal concerns invitations only. A joiner may still be inserted beside a claimed one.
  EXPECT_TRUE(m->insert(handle(3), rt::TaskHandle{}, PairingRole::joiner, std::nullopt));
  auto c = m->cancel(handle(1));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "the pairing is in progress; reject the SAS to end it");
}

TEST_F(Manager, SasDecisionMovesTheRecordAndReachesTheWaiter) {
  ASSERT_TRUE(m->insert(handle(1), rt::TaskHandle{}, PairingRole::joiner, std::nullopt));
  ASSERT_TRUE(m->bind_joiner(handle(1)));
  EXPECT_FALSE(m->bind_joiner(handle(1)));  // only from dialing
  // The manager gets the sending half. The test keeps the receiving one, in the place of the
  // session that waits for the user.
  auto [reply, answer] = rt::oneshot<bool>(rt.executor());
  m->store_sas_stage(handle(1), stage(), std::move(reply));
  ASSERT_EQ(host->prompts.size(), 1u);
  auto l = m->list();
  EXPECT_EQ(l[0].state, PairingState::sas);
  EXPECT_EQ(l[0].sas, "123456");
  ASSERT_TRUE(m->decide_sas(handle(1), true));
  l = m->list();
  EXPECT_EQ(l[0].state, PairingState::confirmed);
  EXPECT_FALSE(l[0].sas);  // the digits disappear once accepted
  EXPECT_EQ(l[0].remote_name, "Laptop");
  EXPECT_EQ(rt::block_on(rt, answer.get()), true);
  // A decision uses up the wait, so a second one gets code 2. A handle that was never inserted
  // gets 0x8005 instead, which lets a caller tell the two apart.
  auto again = m->decide_sas(handle(1), true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, 2u);
  EXPECT_EQ(again.error().message, "no SAS is waiting for a decision on this handle");
  EXPECT_EQ(m->decide_sas(handle(7), true).error().code, 0x8005u);
}

TEST_F(Manager, CancelDuringSasRejectsOnceAndANewerStageEndsTheOlderWait) {
  ASSERT_TRUE(m->insert(handle(1), rt::TaskHandle{}, PairingRole::joiner, std::nullopt));
  ASSERT_TRUE(m->bind_joiner(handle(1)));
  auto [r1, a1] = rt::oneshot<bool>(rt.executor());
  m->store_sas_stage(handle(1), stage(), std::move(r1));
  auto [r2, a2] = rt::oneshot<bool>(rt.executor());
  // The newer reply takes the older one's place. Dropping the older sender is what ends a1's wait
  // with no value, while a2 stays pending until the cancel.
  m->store_sas_stage(handle(1), stage(), std::move(r2));
  EXPECT_EQ(rt::block_on(rt, a1.get()), std::nullopt);  // dropped: read as a rejection
  EXPECT_EQ(host->prompts.size(), 2u);
  ASSERT_TRUE(m->cancel(handle(1)));
  EXPECT_EQ(rt::block_on(rt, a2.get()), false);
  EXPECT_TRUE(host->finished.empty());  // the session ends the pairing itself
  // The first cancel answered the wait with false but left the record in the table, so this one
  // meets a decided SAS and not an unknown handle.
  auto second = m->cancel(handle(1));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "the SAS was decided already");
}

TEST_F(Manager, CancelOfADialingJoinMarksItAndBindIsRefusedAfterwards) {
  ASSERT_TRUE(m->insert(handle(1), rt::TaskHandle{}, PairingRole::joiner, std::nullopt));
  ASSERT_TRUE(m->cancel(handle(1)));
  // A dial that completes after the cancel has to be turned away here, before it can reach the SAS
  // stage.
  EXPECT_FALSE(m->bind_joiner(handle(1)));
  ASSERT_EQ(host->finished.size(), 1u);
  EXPECT_EQ(host->finished[0].error_code, 205u);
}

TEST_F(Manager, RelayClassShowsOnlyOnAWaitingInvitationAndOnlyWithCode110) {
  auto inv = invitation();
  ASSERT_TRUE(m->insert(handle(1), inv, PairingRole::inviter, 1000));
  // The test compares against this count because insert may have published sessions already.
  const auto before = host->sessions.size();
  m->set_relay_class(handle(1), RelayClass::token_refused);
  m->set_relay_class(handle(1), RelayClass::token_refused);  // unchanged: nothing published
  EXPECT_EQ(host->sessions.size(), before + 1);
  EXPECT_EQ(m->relay_class_of(handle(1)), RelayClass::token_refused);
  m->set_state(handle(1), 0);
  m->set_state(handle(1), 0);  // twice changes nothing
  EXPECT_EQ(m->list()[0].state, PairingState::bound);
  // The class was set while the invitation was waiting. Once the state is bound it is no longer
  // reported.
  EXPECT_EQ(m->relay_class_of(handle(1)), std::nullopt);

  ASSERT_TRUE(m->insert(handle(2), invitation(), PairingRole::inviter, 1000));
  m->set_relay_class(handle(2), RelayClass::timeout);
  // Both outcomes carry the same relay class and differ in their code, so the code alone decides
  // whether the class reaches the event.
  pm::PairingOutcome expired;
  expired.code = protocol::ErrorCode::PairingExpired;
  expired.relay_class = RelayClass::timeout;
  m->finish(handle(2), expired);
  pm::PairingOutcome other;
  other.code = protocol::ErrorCode::Cancelled;
  other.relay_class = RelayClass::timeout;
  m->finish(handle(1), other);
  // Handle 2 was finished first, so index 0 is the expired pairing and index 1 the cancelled one.
  ASSERT_EQ(host->finished.size(), 2u);
  EXPECT_EQ(host->finished[0].relay_class, RelayClass::timeout);
  EXPECT_EQ(host->finished[1].relay_class, std::nullopt);
}

TEST_F(Manager, ShutdownEmptiesTheTableWithoutEventsAndRejectsAWaitingDecision) {
  auto inv = invitation();
  ASSERT_TRUE(m->insert(handle(1), inv, PairingRole::inviter, 1000));
  ASSERT_TRUE(m->insert(handle(2), rt::TaskHandle{}, PairingRole::joiner, std::nullopt));
  ASSERT_TRUE(m->bind_joiner(handle(2)));
  auto [reply, answer] = rt::oneshot<bool>(rt.executor());
  m->store_sas_stage(handle(2), stage(), std::move(reply));
  m->shutdown();
  EXPECT_TRUE(m->list().empty());
  EXPECT_TRUE(host->finished.empty());
  EXPECT_EQ(inv->status(), pm::InvitationStatus::cancelled);
  // Shutdown gives the waiter no value, where cancel would give false. A waiter has to treat both
  // as a rejection.
  EXPECT_EQ(rt::block_on(rt, answer.get()), std::nullopt);
  EXPECT_FALSE(m->current_invitation());
}

TEST_F(Manager, StartSasNamesAnUnnamedPeerByItsShortPeerId) {
  ASSERT_TRUE(m->insert(handle(1), rt::TaskHandle{}, PairingRole::joiner, std::nullopt));
  ASSERT_TRUE(m->bind_joiner(handle(1)));
  pm::RemoteInfo r;
  r.sas = "000042";
  r.static_key.fill(3);
  // The lambda captures nothing and takes its data as parameters, which are copied into the
  // coroutine frame. Captures would die with the temporary lambda while the task is still running.
  auto decided = rt::spawn(rt.executor(), [](std::shared_ptr<pm::PairingManager> m, pm::RemoteInfo r) -> boost::asio::awaitable<void> {
    (void)co_await pm::start_sas(*m, handle(1), std::move(r));
  }(m, r), "test sas");
  // start_sas runs on the runtime's thread, so the prompt has to be waited for before it is read.
  ASSERT_TRUE(host->wait_prompts(1));
  const auto p = host->prompts[0];
  EXPECT_EQ(p.stage.remote_name, crypto::peer_id(r.static_key).substr(0, 8));
  EXPECT_EQ(p.stage.remote_fingerprint, crypto::fingerprint(r.static_key));
  const auto now = clock::now_unix_ms();
  // The deadline is 120 seconds after start_sas read the clock, which was no later than now, so it
  // cannot exceed now + 120000. The lower bound allows a slow run ten seconds.
  EXPECT_LE(p.stage.decision_deadline, now + 120000);
  EXPECT_GT(p.stage.decision_deadline, now + 110000);
  // Answers the wait inside start_sas. Without a decision the task joined below would stay pending
  // until its deadline.
  ASSERT_TRUE(m->decide_sas(handle(1), false));
  rt::block_on(rt, [](rt::TaskHandle t) -> boost::asio::awaitable<void> { (void)co_await t.finished(); }(decided));
}

}  // namespace
}  // namespace vantor::pairing::testing
