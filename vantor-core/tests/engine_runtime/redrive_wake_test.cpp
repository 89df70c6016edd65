// A quiet engine's maintenance task and the re-drive pass: a row that starts waiting on
// the other side just after a pass found nothing is still asked about within seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/engine_parts.hpp"
#include "engine_fixture.hpp"
#include "pairing/sqlite_store.hpp"
#include "transfer/dbq_transfer.hpp"
#include "transfer/engine.hpp"
#include "transfer/store_jobs.hpp"

namespace vantor::engine {
namespace {

using testing::options_for;
using testing::start_on;
using testing::stop;
using vantor::testing::TempDir;
using namespace std::chrono_literals;

bool becomes(const std::atomic<bool>& flag, bool want) {
  for (int i = 0; i < 1000 && flag.load() != want; ++i) std::this_thread::sleep_for(10ms);
  return flag.load() == want;
}

// The receiver accepted (its row paused, waiting for the sender's offer) and the RESUME
// that should bring the offer never went. The row is written right after a pass that
// found nothing waiting, so the task must not take that pass's word and sleep: asked
// within the row's quiet time (5 s), not at the next minute's recheck.
TEST(RedriveWake, ARowThatStartsWaitingRightAfterAPassIsAskedAboutWithinSeconds) {
  rt::Runtime rt(2, 1);
  TempDir tmp;
  auto e = start_on(rt, options_for(tmp.path / "state"));
  ASSERT_TRUE(e) << e.error().display();
  auto transfers = (*e)->parts->transfers;
  auto store = transfers->store;
  ASSERT_TRUE(becomes(store->maintenance_quiet, true)) << "an idle engine's maintenance kept ticking";

  auto peer = std::make_shared<std::string>();
  auto pair_peer = [peer](transfer::receiver::ReceiverState& r) -> Result<int, EngineError> {
    pairing::PairedPeer p;
    p.display_name = "peer";
    p.static_public.fill(7);
    auto held = r.db.lock();
    if (!held) return unexpected(EngineError::io_other("state.db mutex poisoned"));
    auto id = pairing::sqlite_store::commit_paired_peer_locked(**held, p, 1000, std::nullopt);
    if (!id) return unexpected(EngineError::io_other(id.error().fmt()));
    *peer = *id;
    return 1;
  };
  ASSERT_TRUE(rt::block_on(rt, transfer::engine::run_receiver_job(rt, store, pair_peer)));
  // Its session comes up: the pass that follows finds nothing waiting and the task sleeps.
  auto session = [peer](transfer::sender::SenderState& s) -> Result<int, EngineError> {
    s.peer_sessions.register_session(*peer, 7, transfer::PeerLimits{});
    return 1;
  };
  ASSERT_TRUE(rt::block_on(rt, transfer::engine::run_sender_job(rt, store, session)));
  ASSERT_TRUE(becomes(store->maintenance_quiet, true));

  const transfer::engine::Id16 tid{9, 9, 9};
  auto accepted = [peer, tid](transfer::receiver::ReceiverState& r) -> Result<int, EngineError> {
    transfer::store::IncomingTransferRow row;
    row.peer_id = *peer;
    row.transfer_id = tid;
    row.part_id.fill(3);
    row.file_name = "waiting.bin";
    row.file_size = 1000;
    row.chunk_size = 65536;
    row.destination_dir = r.incoming_dir;
    row.state = transfer::store::IncomingState::paused;
    const auto now = r.clock->now_ms();
    row.created_at = row.updated_at = row.last_activity_at = now;
    row.expires_at = transfer::store::expiry_after(now);
    if (auto ins = dbq::locked_insert_incoming(r.db, row); !ins) return unexpected(std::move(ins).error());
    r.touched->incoming(row.peer_id, row.transfer_id);
    return 1;
  };
  ASSERT_TRUE(rt::block_on(rt, transfer::engine::run_receiver_job(rt, store, accepted)));
  const auto written = std::chrono::steady_clock::now();

  // Asked once: its probe's next gap has grown past the first. Looked at without a job,
  // since a job's end would wake the task and hide the fault.
  auto asked = [&] {
    auto r = store->receiver.try_lock();
    if (!r) return false;
    auto it = (**r).probed.find(transfer::receiver::TransferKey{*peer, tid});
    return it != (**r).probed.end() && it->second.gap > transfer::engine::REDRIVE_FIRST_GAP;
  };
  bool seen = false;
  // Hang bound: the buggy sleep lasted a minute; the ask is due after about 5 s.
  while (!seen && std::chrono::steady_clock::now() - written < 40s) {
    seen = asked();
    if (!seen) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(seen) << "the row was not asked about: the task slept on the earlier pass's findings";
  stop(rt, *e);
}

}  // namespace
}  // namespace vantor::engine
