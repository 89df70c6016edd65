/*
 * Exercises the running engine with an in-memory backend, a manual clock and real runtime threads.
 * A local change goes from the backend through BackendSignal to the engine's tasks, which stamp an
 * item, send it to the peers and emit a Sent event that the tests wait for. Private copies take
 * another route: they are written to the clipboard, remembered by hash, and removed on expiry,
 * replacement, end of their handle or stop. Tests that depend on watching must call start first,
 * while copy_private, clip_push_local and send_to_peers work without it.
 */
#include <gtest/gtest.h>

#include "clipboard/private_copy.hpp"
#include "clipboard/send.hpp"
#include "support.hpp"

namespace vantor::clipboard::engine {
namespace {

using testing::EngineFixture;
using testing::MemoryBackend;
using namespace std::chrono_literals;

// Changes and status reports each have one slot in which a newer value replaces an unread one. An
// oversize report shares the slot with texts, so "three" also displaces too_large(5).
TEST(BackendSignal, KeepsOnlyTheLatestChangeAndStatus) {
  rt::Runtime rt{1, 1};
  BackendSignal s(rt.executor());
  s.changed("one");
  s.changed("two");
  s.too_large(5);
  s.changed("three");
  auto c = s.take_change();
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<ClipText>(c->value).utf8, "three");
  EXPECT_FALSE(s.take_change());
  s.failed();
  s.restored();
  EXPECT_EQ(s.take_status(), false);  // failing and recovering before the task woke: one "working"
  EXPECT_FALSE(s.take_status());
  // The wake-ups given meanwhile are kept, one of each.
  EXPECT_TRUE(rt::block_on(rt, s.wait_change()));
  EXPECT_TRUE(rt::block_on(rt, s.wait_status()));
}

// Members are destroyed in reverse order, so the runtime is declared first and outlives the engine
// and the task handles that use it.
struct EngineTest : ::testing::Test {
  rt::Runtime rt{2, 2};
  std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>();
  EngineFixture f{rt, backend};
  std::vector<rt::TaskHandle> tasks;

  // Aborts the engine's tasks before the fixture's members start to be destroyed.
  void TearDown() override {
    for (auto& t : tasks) t.abort();
  }
  // Reads the engine's clock value under its lock. It stays 0 until an item has been stamped,
  // which lets tests tell that a change produced no item.
  std::uint64_t stored_hlc() { return f.engine->state_lock.lock_ignoring_poison()->last_hlc; }
};

TEST(EngineStart, WithoutABackendStartsNothingAndCanStillSend) {
  rt::Runtime rt{1, 1};
  EngineFixture f{rt, nullptr};
  EXPECT_TRUE(start(f.engine).empty());
  auto pushed = rt::block_on(rt, clip_push_local(f.engine, "by hand", std::nullopt));
  EXPECT_TRUE(pushed);
  auto sent = f.next<ev::Sent>(rt);  // no peers: both lists empty, still an event
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->text_len, 7u);
  EXPECT_TRUE(sent->sent.empty() && sent->too_large.empty());
}

TEST_F(EngineTest, StartsTheBackendOnceWithTheSyncSwitch) {
  // Set before start and not followed by apply_settings, so the switch must already be off when
  // the backend begins to watch.
  f.settings->clipboard_sync = false;
  tasks = start(f.engine);
  EXPECT_EQ(tasks.size(), 2u);
  EXPECT_EQ(backend->starts, 1);
  backend->copy("ignored while off");
  EXPECT_EQ(stored_hlc(), 0u);
}

TEST_F(EngineTest, ALocalChangeBecomesAnItemAndASend) {
  tasks = start(f.engine);
  backend->copy("copied");
  auto sent = f.next<ev::Sent>(rt);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->text_len, 6u);
  EXPECT_NE(stored_hlc(), 0u);
}

TEST_F(EngineTest, ATooLargeChangeIsReportedWithSaturatedLength) {
  tasks = start(f.engine);
  backend->copy_too_large(5'000'000'000ull);
  auto sent = f.next<ev::Sent>(rt);
  ASSERT_TRUE(sent);
  // The event's length is capped at 2^32-1. Cutting 5,000,000,000 down to 32 bits would instead
  // have reported 705,032,704.
  EXPECT_EQ(sent->text_len, 4294967295u);
  EXPECT_TRUE(sent->sent.empty() && sent->too_large.empty());
  EXPECT_EQ(stored_hlc(), 0u);  // no item was made
}

TEST_F(EngineTest, BackendHealthBecomesStatusEvents) {
  tasks = start(f.engine);
  backend->subscriber()->failed();
  auto st = f.next<ev::BackendStatus>(rt);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->failed);
  // Sent only after the failure event has arrived. If both reports came before the task woke, the
  // signal would merge them into a single "working" status.
  backend->subscriber()->restored();
  st = f.next<ev::BackendStatus>(rt);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->failed);
}

const InvitationHandle HANDLE_A{1}, HANDLE_B{2};

TEST_F(EngineTest, APrivateCopyIsNeverSentAndExpires) {
  tasks = start(f.engine);
  ASSERT_TRUE(rt::block_on(rt, copy_private(f.engine, "brindlex://pair/secret", HANDLE_A)));
  EXPECT_EQ(backend->now(), TextRead(ClipText("brindlex://pair/secret")));
  // The engine recognises a private copy by the hash of its text, so the same link copied by hand
  // is covered as well.
  EXPECT_TRUE(is_private_copy(*f.engine, text_hash("brindlex://pair/secret")));
  // Copying the link again by hand sends nothing; the next change is sent again.
  backend->copy("brindlex://pair/secret");
  backend->copy("something else");
  auto sent = f.next<ev::Sent>(rt);
  ASSERT_TRUE(sent);
  // 14 is the length of "something else". It holds whether the task saw both changes or only the
  // later one, because the link yields no event either way.
  EXPECT_EQ(sent->text_len, 14u);
  EXPECT_TRUE(f.no_event_pending());

  backend->copy("brindlex://pair/secret");  // the user's hand copy of the link, still private
  f.clock->advance(60s);
  // Expiry runs on the runtime's threads after the clock moves, so the test polls for its effects.
  ASSERT_TRUE(testing::eventually([&] { return !is_private_copy(*f.engine, text_hash("brindlex://pair/secret")); }));
  // The clearing goes by content and not by who wrote it, so the copy made by hand is removed too.
  EXPECT_TRUE(testing::eventually([&] { return backend->now() == TextRead(NoText{}); }));
}

TEST_F(EngineTest, ExpiryLeavesWhatTheUserCopiedMeanwhile) {
  ASSERT_TRUE(rt::block_on(rt, copy_private(f.engine, "link", HANDLE_A)));
  // Replaces the link on the clipboard while its expiry is still pending. The hash of "mine"
  // differs from the remembered one, so expiry drops the private mark but must not clear the text.
  backend->copy("mine");
  f.clock->advance(60s);
  ASSERT_TRUE(testing::eventually([&] { return !is_private_copy(*f.engine, text_hash("link")); }));
  EXPECT_EQ(backend->now(), TextRead(ClipText("mine")));
}

// There is one private copy at a time, tied to the handle that made it. A new copy takes over from
// the old one, and ending a handle acts only if the current copy belongs to it.
TEST_F(EngineTest, PrivateCopiesReplaceEachOtherAndEndPerHandle) {
  ASSERT_TRUE(rt::block_on(rt, copy_private(f.engine, "first link", HANDLE_A)));
  ASSERT_TRUE(rt::block_on(rt, copy_private(f.engine, "second link", HANDLE_B)));
  EXPECT_FALSE(is_private_copy(*f.engine, text_hash("first link")));
  EXPECT_EQ(backend->clears, 1);  // the first was still there and was removed first
  rt::block_on(rt, clear_private_copy(f.engine, HANDLE_A));  // pairing A ended: not B's copy
  EXPECT_TRUE(is_private_copy(*f.engine, text_hash("second link")));
  rt::block_on(rt, clear_private_copy(f.engine, HANDLE_B));
  EXPECT_FALSE(is_private_copy(*f.engine, text_hash("second link")));
  EXPECT_EQ(backend->now(), TextRead(NoText{}));
}

TEST_F(EngineTest, PrivateCopyNeedsABackendThatHidesAndSuppresses) {
  struct Case { const char* name; BackendCapabilities caps; };
  // Each row switches off one of the first three capabilities and leaves the other two on, so
  // every one of them is shown to be required by itself.
  const Case cases[] = {
      {"not concealed", {true, false, true, WatchMode::eventDriven, std::nullopt}},
      {"reports own writes", {true, true, false, WatchMode::eventDriven, std::nullopt}},
      {"cannot apply", {false, true, true, WatchMode::eventDriven, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend->caps = c.caps;
    EXPECT_FALSE(rt::block_on(rt, copy_private(f.engine, "link", HANDLE_A)));
    // The refusal must come before any write: the clipboard is still empty.
    EXPECT_EQ(backend->now(), TextRead(NoText{}));
  }
  backend->caps = BackendCapabilities{true, true, true, WatchMode::eventDriven, std::nullopt};
  // The capabilities are sufficient now and only the write itself fails. No private mark may
  // remain, or a later hand copy of the same text would be held back.
  backend->refuse_writes = true;
  EXPECT_FALSE(rt::block_on(rt, copy_private(f.engine, "link", HANDLE_A)));
  EXPECT_FALSE(is_private_copy(*f.engine, text_hash("link")));
}

TEST_F(EngineTest, StopClearsTheCopyStopsTheBackendAndRefusesNewCopies) {
  ASSERT_TRUE(rt::block_on(rt, copy_private(f.engine, "link", HANDLE_A)));
  rt::block_on(rt, stop(f.engine));
  EXPECT_EQ(backend->now(), TextRead(NoText{}));
  EXPECT_EQ(backend->stops, 1);
  // Stopping is lasting for private copies. One made afterwards would have nobody left to clear
  // it.
  EXPECT_FALSE(rt::block_on(rt, copy_private(f.engine, "link", HANDLE_A)));
}

TEST_F(EngineTest, SwitchingSyncOffDropsTheLatestItemAndTellsTheBackend) {
  f.settings->deliver_latest_on_reconnect = true;
  // Needs no running tasks. It also queues a Sent event, which has to be consumed below before the
  // one of interest.
  ASSERT_TRUE(rt::block_on(rt, clip_push_local(f.engine, "kept", std::nullopt)));
  EXPECT_TRUE(f.engine->latest.lock_ignoring_poison()->has_value());
  tasks = start(f.engine);
  apply_settings(f.engine, false);
  // Dropped as part of the call, with no polling: an item from before the switch must not reach a
  // peer that reconnects later.
  EXPECT_FALSE(f.engine->latest.lock_ignoring_poison()->has_value());
  backend->copy("not while off");
  apply_settings(f.engine, true);
  backend->copy("sent");
  // Only what was copied after switching on: the change made while off is gone.
  auto sent = f.next<ev::Sent>(rt);  // clip_push_local's
  ASSERT_TRUE(sent);
  sent = f.next<ev::Sent>(rt);
  ASSERT_TRUE(sent);
  // The change made while sync was off has 13 characters, so its event would show up here as 13
  // and not 4.
  EXPECT_EQ(sent->text_len, 4u);
}

TEST_F(EngineTest, TheLatestItemExpiresAfterAMinute) {
  f.settings->deliver_latest_on_reconnect = true;
  ASSERT_TRUE(rt::block_on(rt, clip_push_local(f.engine, "first", std::nullopt)));
  f.clock->advance(30s);
  ASSERT_TRUE(rt::block_on(rt, clip_push_local(f.engine, "second", std::nullopt)));
  // The clock now stands 60 s after "first" but only 30 s after "second". "second" is due at 90 s,
  // after one more step.
  f.clock->advance(30s);  // the first item's expiry finds a newer item: it stays
  auto text_of = [&] {
    // The text is copied while the lock is held, since expiry may empty the slot from another
    // thread.
    auto held = f.engine->latest.lock_ignoring_poison();
    return *held ? (*held)->item.text : std::string("<none>");
  };
  EXPECT_EQ(text_of(), "second");
  f.clock->advance(30s);
  EXPECT_TRUE(testing::eventually([&] { return text_of() == "<none>"; }));
}

TEST_F(EngineTest, AnItemWhoseSendFailedIsNotKeptForReconnectingPeers) {
  f.settings->deliver_latest_on_reconnect = true;
  // A poisoned state mutex makes the send fail with an error. The latest item sits behind a
  // different lock, so it can still be inspected afterwards.
  f.engine->state_lock.mutex().poison();
  ClipboardItem item;
  item.text = "never sent";
  auto r = rt::block_on(rt, send_to_peers(f.engine, item, std::nullopt, Remember::yes));
  ASSERT_FALSE(r);
  EXPECT_FALSE(f.engine->latest.lock_ignoring_poison()->has_value());
  EXPECT_TRUE(f.no_event_pending());  // nothing was sent, so no Sent event either
}

TEST_F(EngineTest, APeersSessionsCombineToTheSmallestBoundAndAllMustAllow) {
  {
    // The inner block releases the table's lock before session_peers has to read the same table.
    auto table = f.engine->sessions.lock_ignoring_poison();
    (*table)[1] = SessionTableEntry{"b-peer", SessionParameters{1000, true}};
    (*table)[2] = SessionTableEntry{"b-peer", SessionParameters{500, true}};
    (*table)[3] = SessionTableEntry{"a-peer", SessionParameters{9000, true}};
    (*table)[4] = SessionTableEntry{"a-peer", std::nullopt};  // no parameters: not allowed
    (*table)[5] = SessionTableEntry{"a", SessionParameters{9000, false}};
  }
  // Sessions are grouped by peer and sorted by id. For "b-peer" the bound is min(1000, 500) = 500,
  // and a single session without permission or parameters is enough to rule out its peer.
  const auto peers = session_peers(*f.engine);
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0].peer_id, "a");  // a prefix sorts first
  EXPECT_FALSE(peers[0].clipboard_allowed);
  EXPECT_EQ(peers[1].peer_id, "a-peer");
  EXPECT_FALSE(peers[1].clipboard_allowed);
  EXPECT_EQ(peers[2].peer_id, "b-peer");
  EXPECT_EQ(peers[2].size_bound, 500u);
  EXPECT_TRUE(peers[2].clipboard_allowed);
  // Restricting: unknown ids ignored, a twice-listed peer tried once.
  auto kept = restrict_to(peers, std::vector<std::string>{"b-peer", "zz", "b-peer"});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].peer_id, "b-peer");
  // An empty list selects nobody. It does not mean "no restriction".
  EXPECT_TRUE(restrict_to(peers, std::vector<std::string>{}).empty());

  // Stored permissions are granted to the three peers, so only the session parameters can decide
  // the result.
  f.db.peer("a", true, true);
  f.db.peer("a-peer", true, true);
  f.db.peer("b-peer", true, true);
  ClipboardItem item;
  // 600 characters exceed the bound of 500 for "b-peer", though they would fit its other session's
  // 1000. The two disallowed peers appear in neither list, even though their 9000 would have been
  // enough.
  item.text = std::string(600, 'x');
  auto r = rt::block_on(rt, send_to_peers(f.engine, item, std::nullopt, Remember::no));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->sent.empty());
  EXPECT_EQ(r->too_large, std::vector<std::string>{"b-peer"});
}

TEST_F(EngineTest, CurrentItemIsACopyOfTheLastReceived) {
  EXPECT_FALSE(current_item(*f.engine));
  *f.engine->received.lock_ignoring_poison() = ReceivedItem("t", "peer", 42, ItemId{7});
  auto got = current_item(*f.engine);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "t");
  EXPECT_EQ(got->origin, "peer");
  EXPECT_EQ(got->received_at_ms, 42);
  // With a poisoned lock the answer is "no item", not an error, and the stored item is not read.
  f.engine->received.mutex().poison();
  EXPECT_FALSE(current_item(*f.engine));
}

}  // namespace
}  // namespace vantor::clipboard::engine
