// Two devices with clipboard engines whose hubs talk over loopback sockets.
#include <gtest/gtest.h>

#include "clipboard/send.hpp"
#include "protocol/error_code.hpp"
#include "two_engines.hpp"

namespace vantor::clipboard::testing {
namespace {

using namespace std::chrono_literals;
using engine::ev::Applied;
using engine::ev::NotApplied;
using engine::ev::Sent;
using engine::NotAppliedReason;
using protocol::api::ClipSendOutcome;

// No session exists until a test calls connect(), which lets some tests copy before the peers
// meet. rt is declared first so that it outlives both nodes, whose stop() still blocks on it.
struct Sync : ::testing::Test {
  rt::Runtime rt{2, 2};
  std::shared_ptr<MemoryBackend> backend_a = std::make_shared<MemoryBackend>();
  std::shared_ptr<MemoryBackend> backend_b = std::make_shared<MemoryBackend>();
  ClipNode a{rt, "peer-a", 1, backend_a};
  ClipNode b{rt, "peer-b", 2, backend_b};

  // Each allow() writes the other device's row into the caller's own database, so the two ends can
  // later be given rules that disagree.
  Sync() {
    a.device.trust(b.device);
    b.device.trust(a.device);
    a.allow(b);
    b.allow(a);
    a.start();
    b.start();
  }
  ~Sync() override {
    a.stop();
    b.stop();
  }
};

// Follows one text through the whole path: a's backend reports it, a's engine sends it, b's engine
// writes it to b's backend and keeps it as the current item under the id its event carried.
TEST_F(Sync, ACopyOnOneSideArrivesOnTheOther) {
  ASSERT_TRUE(connect(rt, a, b));
  backend_a->copy("hello from a");
  auto sent = a.engine.next<Sent>(rt);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->sent, std::vector<std::string>{"peer-b"});
  auto applied = b.engine.next<Applied>(rt);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->written);
  EXPECT_EQ(applied->origin, "peer-a");
  EXPECT_EQ(applied->text_len, 12u);
  EXPECT_EQ(backend_b->written(), std::vector<std::string>{"hello from a"});
  auto current = engine::current_item(*b.engine.engine);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->content, "hello from a");
  EXPECT_EQ(current->id, applied->id);
  // The write does not come back as a change of b's (the backend suppresses its own
  // writes), so nothing returns to a.
  backend_b->copy("reply from b");
  // next() takes whatever event comes first, so anything sent back to a ahead of this reply would
  // show up here or in written().
  applied = a.engine.next<Applied>(rt);
  ASSERT_TRUE(applied);
  EXPECT_EQ(backend_a->written(), std::vector<std::string>{"reply from b"});
}

// The sender's row decides whom it sends to and the receiver's row whether the item is taken. The
// rows are changed while the session is open, so the second half also shows that new rules apply
// without a reconnect.
TEST_F(Sync, DirectionsAreHonouredOnBothEnds) {
  {
    SCOPED_TRACE("a may not send to b");
    a.allow(b, false, true);
    ASSERT_TRUE(connect(rt, a, b));
    backend_a->copy("kept");
    auto sent = a.engine.next<Sent>(rt);
    ASSERT_TRUE(sent);
    // A copy that nobody may receive still raises Sent. The barred peer appears in neither list.
    EXPECT_TRUE(sent->sent.empty());
    EXPECT_TRUE(sent->too_large.empty());
  }
  {
    SCOPED_TRACE("b does not take from a");
    a.allow(b, true, true);
    b.allow(a, true, false);
    backend_a->copy("refused");
    auto sent = a.engine.next<Sent>(rt);
    ASSERT_TRUE(sent);
    // a counts the item as sent because its own row allows it; the refusal is visible only in b's
    // events. Had "kept" reached b earlier, its event would come before this one.
    EXPECT_EQ(sent->sent, std::vector<std::string>{"peer-b"});
    auto refused = b.engine.next<NotApplied>(rt);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason, NotAppliedReason::Policy);
    EXPECT_TRUE(backend_b->written().empty());
  }
}

TEST_F(Sync, TheSyncSwitchStopsBothWays) {
  ASSERT_TRUE(connect(rt, a, b));
  // Only b is switched off, so the push from a succeeds and b turns the item away on arrival. A
  // push that starts on b fails at once with an error instead.
  engine::apply_settings(b.engine.engine, false);
  ASSERT_TRUE(rt::block_on(rt, engine::clip_push_local(a.engine.engine, "while b is off", std::nullopt)));
  auto refused = b.engine.next<NotApplied>(rt);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, NotAppliedReason::Policy);
  auto pushed = rt::block_on(rt, engine::clip_push_local(b.engine.engine, "x", std::nullopt));
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(std::holds_alternative<engine::ClipboardError::SyncOff>(pushed.error().value));
}

TEST_F(Sync, AnItemLargerThanTheReceiverAllowsIsAnsweredAndRefused) {
  ASSERT_TRUE(connect(rt, a, b));
  // Only b's limit drops; a's own setting is untouched, so the push of 5000 bytes passes on a and
  // is stopped by b's 4096.
  b.engine.settings->max_clipboard_size = 4096;
  ASSERT_TRUE(rt::block_on(rt, engine::clip_push_local(a.engine.engine, std::string(5000, 'x'), std::nullopt)));
  auto refused = b.engine.next<NotApplied>(rt);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, NotAppliedReason::TooLarge);
  // a hears ERROR 6 on the session, which stays open.
  const std::vector<std::uint32_t> limit_exceeded{protocol::ErrorCode(protocol::ErrorCode::LimitExceeded).number()};
  // The code is recorded by a's session pump on its own schedule, hence the wait. Comparing the
  // whole list also rules out a second error.
  EXPECT_TRUE(eventually([&] { return a.errors_from_peer() == limit_exceeded; }));
  ASSERT_TRUE(rt::block_on(rt, engine::clip_push_local(a.engine.engine, "small", std::nullopt)));
  EXPECT_TRUE(b.engine.next<Applied>(rt));
}

TEST_F(Sync, AnItemWhoseHashDoesNotMatchClosesTheSession) {
  ASSERT_TRUE(connect(rt, a, b));
  engine::ClipboardItem forged;
  forged.id.fill(9);
  forged.clock = 1;
  forged.text = "forged";
  forged.hash = engine::text_hash("other");
  // Handed straight to a's hub, past a's engine, so that text and hash can disagree. Queued says
  // only that the hub took the message, not that b accepted it.
  protocol::session::Message m = forged;
  EXPECT_EQ(rt::block_on(rt, a.device.hub.handle.send_to_peer("peer-b", std::move(m))), session::hub::SendOutcome::Queued);
  auto refused = b.engine.next<NotApplied>(rt);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, NotAppliedReason::HashMismatch);
  EXPECT_TRUE(eventually([&] { return engine::session_peers(*a.engine.engine).empty(); }));
}

// The age of the item is measured on a's manual clock, and 59 s is still young enough. Waiting for
// the first Sent before moving the clock matters: it shows the copy was handled at the old time,
// so the item really is 59 s old at the connect.
TEST_F(Sync, TheLatestItemReachesAPeerThatConnectsWithinAMinute) {
  a.engine.settings->deliver_latest_on_reconnect = true;
  backend_a->copy("while b was away");
  auto sent = a.engine.next<Sent>(rt);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->sent.empty());
  a.engine.clock->advance(59s);
  ASSERT_TRUE(connect(rt, a, b));
  sent = a.engine.next<Sent>(rt);  // the delivery on connect
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->sent, std::vector<std::string>{"peer-b"});
  auto applied = b.engine.next<Applied>(rt);
  ASSERT_TRUE(applied);
  EXPECT_EQ(backend_b->written(), std::vector<std::string>{"while b was away"});
  // Once per peer: b's next session gets nothing more.
  a.device.hub.handle.close_peer("peer-b", 0);
  // Both hubs have let the old session go (b learns of it last): a dial now opens a
  // new session instead of meeting the old one.
  ASSERT_TRUE(eventually([&] {
    return engine::session_peers(*a.engine.engine).empty() && engine::session_peers(*b.engine.engine).empty();
  }));
  // connect() returns only after both pumps have handed the new session to their engines, so a
  // repeated delivery would have had its chance before the queue is checked.
  ASSERT_TRUE(connect(rt, b, a));
  EXPECT_TRUE(a.engine.no_event_pending());
}

// The limit is exclusive: at exactly 60 s the item is already too old, where 59 s still delivers
// it.
TEST_F(Sync, TheLatestItemIsNotDeliveredAfterAMinute) {
  a.engine.settings->deliver_latest_on_reconnect = true;
  backend_a->copy("too old");
  ASSERT_TRUE(a.engine.next<Sent>(rt));
  a.engine.clock->advance(60s);
  ASSERT_TRUE(connect(rt, a, b));
  // The stale item is dropped when the peer connects. Waiting for that shows the decision has been
  // made, so the empty queue below is not just an early look.
  EXPECT_TRUE(eventually([&] { return !a.engine.engine->latest.lock_ignoring_poison()->has_value(); }));
  EXPECT_TRUE(a.engine.no_event_pending());
  EXPECT_TRUE(backend_b->written().empty());
}

// The steps share one session and build on each other's state. Each step that raises Sent also
// consumes it, so the final check proves that the empty, private, failed and switched-off steps
// raised nothing.
TEST_F(Sync, SendCurrentStatuses) {
  ASSERT_TRUE(connect(rt, a, b));
  auto send_current = [&](engine::Only only = std::nullopt, bool failed = false) {
    auto r = rt::block_on(rt, engine::clip_send_current(a.engine.engine, std::move(only), failed));
    EXPECT_TRUE(r);
    return r ? *r : protocol::api::ClipSendResult{};
  };
  {
    SCOPED_TRACE("empty clipboard: 1");
    EXPECT_EQ(send_current().outcome, ClipSendOutcome::empty);
  }
  {
    SCOPED_TRACE("text: 0, with the peers reached");
    // Set directly rather than through copy(), which would report a change and make the engine
    // send the text a second time.
    backend_a->current = ClipText("current text");
    auto r = send_current();
    EXPECT_EQ(r.outcome, ClipSendOutcome::sent);
    EXPECT_EQ(r.length, 12u);
    EXPECT_EQ(r.sent_to, std::vector<std::string>{"peer-b"});
    EXPECT_TRUE(b.engine.next<Applied>(rt));
    ASSERT_TRUE(a.engine.next<Sent>(rt));
  }
  {
    SCOPED_TRACE("restricted to nobody connected: 0 with empty lists");
    // A restriction that matches no connected peer is not a failure: the outcome is still sent,
    // and an event with empty lists is raised.
    auto r = send_current(std::vector<std::string>{"peer-x"});
    EXPECT_EQ(r.outcome, ClipSendOutcome::sent);
    EXPECT_TRUE(r.sent_to.empty() && r.too_large.empty());
    ASSERT_TRUE(a.engine.next<Sent>(rt));
  }
  {
    SCOPED_TRACE("too large to read: 2, listing the eligible peers");
    // 2u << 20 is 2097152 bytes. The backend gives only this size and no text, yet the result
    // still carries it as the length.
    backend_a->current = TooLarge{2u << 20};
    auto r = send_current();
    EXPECT_EQ(r.outcome, ClipSendOutcome::too_large);
    EXPECT_EQ(r.length, 2u << 20);
    EXPECT_TRUE(r.sent_to.empty());
    EXPECT_EQ(r.too_large, std::vector<std::string>{"peer-b"});
    auto sent = a.engine.next<Sent>(rt);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->too_large, std::vector<std::string>{"peer-b"});
  }
  {
    SCOPED_TRACE("too large for the peer's limit: 2");
    // The setting lowered is a's own, and it stays at 4096 for the steps below. Unlike the step
    // above, the backend does return the text here, and its 5000 bytes exceed the limit.
    a.engine.settings->max_clipboard_size = 4096;
    backend_a->current = ClipText(std::string(5000, 'y'));
    auto r = send_current();
    EXPECT_EQ(r.outcome, ClipSendOutcome::too_large);
    EXPECT_EQ(r.too_large, std::vector<std::string>{"peer-b"});
    ASSERT_TRUE(a.engine.next<Sent>(rt));
  }
  {
    SCOPED_TRACE("the private copy: 1, nothing sent");
    ASSERT_TRUE(rt::block_on(rt, engine::copy_private(a.engine.engine, "pairing link", engine::InvitationHandle{1})));
    // With the mark left on, read() would answer NoText and the result would be empty anyway.
    // Clearing it makes the text readable, so the engine itself has to recognise its private copy.
    backend_a->private_current = false;  // as read back by a backend that ignores the mark
    EXPECT_EQ(send_current().outcome, ClipSendOutcome::empty);
  }
  {
    SCOPED_TRACE("backend failed: 3");
    EXPECT_EQ(send_current(std::nullopt, true).outcome, ClipSendOutcome::unavailable);
  }
  {
    SCOPED_TRACE("sync off: refused");
    // Comes last because the switch stays off. The refusal is an error, not one of the outcomes
    // the steps above return.
    engine::apply_settings(a.engine.engine, false);
    auto r = rt::block_on(rt, engine::clip_send_current(a.engine.engine, std::nullopt, false));
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<engine::ClipboardError::SyncOff>(r.error().value));
  }
  EXPECT_TRUE(a.engine.no_event_pending());
}

// A null backend is a supported setup: the call succeeds and reports unavailable as its outcome,
// rather than returning an error.
TEST(SyncWithoutBackend, SendCurrentIsUnavailable) {
  rt::Runtime rt{1, 1};
  EngineFixture f{rt, nullptr};
  auto r = rt::block_on(rt, engine::clip_send_current(f.engine, std::nullopt, false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, ClipSendOutcome::unavailable);
}

}  // namespace
}  // namespace vantor::clipboard::testing
