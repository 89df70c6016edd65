// The two-half transfer store and its job runner on a real runtime, and the effects
// record's message builders.
#include <gtest/gtest.h>

#include <atomic>

#include "xferjobs/store_fixture.hpp"

namespace vantor::testing {
namespace {

namespace te = transfer::engine;
using engine::EngineError;

using Store = StoreFixture;

TEST(Jobs, APanickingReceiverJobPoisonsOnlyItsHalf) {
  Store s;
  auto boom = [](ReceiverState&) -> Result<int, EngineError> { throw std::runtime_error("boom"); };
  auto r = s.wait(te::run_receiver_job(s.rt, s.store, boom));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "I/O error: blocking task failed");
  auto ok = [](ReceiverState&) -> Result<int, EngineError> { return 1; };
  auto next = s.wait(te::run_receiver_job(s.rt, s.store, ok));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().fmt(), "I/O error: transfer mutex poisoned");
  auto sender_ok = [](transfer::sender::SenderState&) -> Result<int, EngineError> { return 2; };
  auto other = s.wait(te::run_sender_job(s.rt, s.store, sender_ok));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, 2);
}

TEST(Jobs, AnInjectedCrashHaltsTheStoreButLaterJobsStillRun) {
  Store s;
  auto crash = [](ReceiverState&) -> Result<int, EngineError> {
    return unexpected(EngineError::injected_crash(engine::CrashPoint::MidChunk));
  };
  auto r = s.wait(te::run_receiver_job(s.rt, s.store, crash));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "injected crash at MidChunk");
  EXPECT_TRUE(s.store->halted.load());
  auto limits = [](ReceiverState& rs) { return te::set_storage_limits(rs, "/new/in", 5); };
  ASSERT_TRUE(s.wait(te::run_receiver_job(s.rt, s.store, limits)));
  EXPECT_EQ(s.store->receiver.lock_ignoring_poison()->incoming_dir, "/new/in");
  auto lossy = [](ReceiverState& rs) { return te::set_storage_limits(rs, "/bad\xff", 6); };
  EXPECT_FALSE(s.wait(te::run_receiver_job(s.rt, s.store, lossy)));
  EXPECT_EQ(s.store->receiver.lock_ignoring_poison()->incoming_dir, "/new/in");
}

// The maintenance task sleeps once it saw nothing timed in either half; a job whose
// change it may have missed must wake it. Here the look comes while the job holds its
// half, before the job's change: the job's end wakes the task, once.
TEST(Jobs, AJobThatEndsAfterTheMaintenanceLookedWakesItOnce) {
  Store s;
  std::atomic<int> wakes{0};
  s.store->wake_maintenance = [&wakes] { ++wakes; };
  auto plain = [](ReceiverState&) -> Result<int, EngineError> { return 1; };
  ASSERT_TRUE(s.wait(te::run_receiver_job(s.rt, s.store, plain)));
  EXPECT_EQ(wakes.load(), 0) << "woken while it was ticking";
  auto looked_meanwhile = [&s](ReceiverState&) -> Result<int, EngineError> {
    s.store->maintenance_quiet.store(true);
    return 1;
  };
  ASSERT_TRUE(s.wait(te::run_receiver_job(s.rt, s.store, looked_meanwhile)));
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_FALSE(s.store->maintenance_quiet.load());
  auto sender_plain = [](transfer::sender::SenderState&) -> Result<int, EngineError> { return 2; };
  ASSERT_TRUE(s.wait(te::run_sender_job(s.rt, s.store, sender_plain)));
  EXPECT_EQ(wakes.load(), 1) << "woken twice for one sleep";
}

// The reconcile loop sleeps while nothing is noted; the first note after it armed wakes
// it once, and an arm with notes waiting is refused (a pass is due anyway).
TEST(TouchedRows, TheFirstNoteAfterAnEmptyArmWakesOnce) {
  te::TouchedRows rows;
  int wakes = 0;
  rows.set_waker([&wakes] { ++wakes; });
  const te::Id16 a{1}, b{2};
  ASSERT_TRUE(rows.arm_if_empty());
  rows.outgoing(a);
  EXPECT_EQ(wakes, 1);
  rows.incoming("peer", b);
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(rows.arm_if_empty());
  rows.outgoing(b);
  EXPECT_EQ(wakes, 1);
  (void)rows.take();
  ASSERT_TRUE(rows.arm_if_empty());
  rows.disarm();
  rows.incoming("peer", a);
  EXPECT_EQ(wakes, 1);
  (void)rows.take();
  ASSERT_TRUE(rows.arm_if_empty());
  rows.all();  // rows went that no note names
  EXPECT_EQ(wakes, 2);
  EXPECT_FALSE(rows.arm_if_empty());
}

TEST(Jobs, TakePendingEffectsLeavesAnEmptyRecord) {
  Store s;
  s.store->sender.lock_ignoring_poison()->pending.send_to_peer("p", ps::Message(ps::TransferResume{}));
  auto take = [](transfer::sender::SenderState& ss) { return te::take_pending_effects(ss); };
  auto got = s.wait(te::run_sender_job(s.rt, s.store, take));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outbox.size(), 1u);
  EXPECT_TRUE(s.store->sender.lock_ignoring_poison()->pending.empty());
}

TEST(Jobs, SyncPartFileStopsAfterTheFlushesAtTheCrashPoint) {
  ReceiverFixture f;
  f.set_mode("auto");
  const auto content = bytes_of(10'000);
  f.offer(StreamKey{1, 1}, ReceiverFixture::offer_of(1, content));
  auto fx = f.data(StreamKey{1, 1}, 0, std::string_view(content).substr(0, 4096), false);
  fx.merge(f.data(StreamKey{1, 1}, 4096, std::string_view(content).substr(4096, 4096), false));
  fx.merge(f.data(StreamKey{1, 1}, 8192, std::string_view(content).substr(8192), false));
  ASSERT_EQ(fx.receive_progress.size(), 1u);
  auto& item = fx.receive_progress[0];
  // Received whole in one go: no row names the part file, so its folder waits for the
  // placement's flush.
  EXPECT_FALSE(item.flush_dir.has_value());
  f.crash->at = engine::CrashPoint::BeforeAckPersistence;
  auto out = te::sync_part_file(item);
  EXPECT_EQ(out.kind, te::DurabilityOutcome::Kind::Stopped);
  auto r = transfer::receiver::checkpoint(f.rs, std::move(item), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::InjectedCrash);
  EXPECT_EQ(f.row(1).received_offset, 0u);  // never acknowledged, never stored
}

TEST(EffectsRecord, MessageBuildersAndMerge) {
  Effects a;
  a.send_ack(StreamKey{1, 2}, id16(1), 0);
  a.send_ack(StreamKey{1, 2}, id16(1), std::nullopt);
  a.send_error(StreamKey{1, 3});
  a.send_cancel(StreamKey{1, 4}, id16(1), 205);
  std::string peer = "peer-a";
  a.send_to_peer(peer, ps::Message(ps::TransferResume{id16(1)}));
  peer[0] = 'X';
  ASSERT_EQ(a.outbox.size(), 5u);
  EXPECT_EQ(std::get<ps::TransferAccept>(a.outbox[0].message).offset, 0u);
  EXPECT_FALSE(a.outbox[0].end_stream);
  EXPECT_FALSE(std::get<ps::TransferAccept>(a.outbox[1].message).accepted());
  EXPECT_TRUE(a.outbox[1].end_stream);
  const auto& e = std::get<ps::ErrorMessage>(a.outbox[2].message);
  EXPECT_EQ(e.code, 6u);
  EXPECT_FALSE(e.fatal);
  EXPECT_FALSE(e.text);
  EXPECT_TRUE(a.outbox[2].end_stream);
  EXPECT_EQ(std::get<ps::TransferCancel>(a.outbox[3].message).code, 205u);
  EXPECT_EQ(std::get<te::PeerTarget>(a.outbox[4].target).peer_id, "peer-a");

  Effects b;
  b.notice(te::TransferNotice::Failed, 302, id16(2), "p");
  b.session_closes.push_back({7, 2});
  b.send_error(StreamKey{9, 9});
  a.merge(std::move(b));
  EXPECT_EQ(a.outbox.size(), 6u);
  EXPECT_EQ(std::get<StreamKey>(a.outbox[5].target), (StreamKey{9, 9}));
  EXPECT_EQ(a.notices.size(), 1u);
  EXPECT_EQ(a.session_closes.size(), 1u);
  a.merge(Effects{});
  EXPECT_EQ(a.outbox.size(), 6u);
}

}  // namespace
}  // namespace vantor::testing
