// The reconcile loop of a real engine with a subscribed client: rows written in a burst
// are read together, not pass by pass, and what the passes owe still goes out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/api/dispatch.hpp"
#include "engine/api/methods.hpp"
#include "engine/engine_parts.hpp"
#include "engine/reconcile.hpp"
#include "engine_fixture.hpp"
#include "engineapi/event_log.hpp"
#include "pairing/sqlite_store.hpp"
#include "protocol/api_put.hpp"
#include "transfer/dbq_transfer.hpp"
#include "transfer/engine.hpp"
#include "transfer/store_jobs.hpp"

namespace vantor::engine {
namespace {

namespace ipcp = protocol::ipc;
using testing::options_for;
using testing::start_on;
using testing::stop;
using vantor::testing::TempDir;
using namespace std::chrono_literals;

const transfer::engine::Id16 TID{4, 4, 4};

// One engine, one paired peer, one incoming row at rest (paused by the user, so no
// maintenance touches it), and a client subscribed to the transfer events.
struct LoopFixture {
  LoopFixture() {
    auto started = start_on(rt, options_for(tmp.path / "state"));
    EXPECT_TRUE(started) << started.error().display();
    if (!started) return;
    e = std::move(*started);
    store = e->parts->transfers->store;
    auto pair_peer = [this](transfer::receiver::ReceiverState& r) -> Result<int, EngineError> {
      pairing::PairedPeer p;
      p.display_name = "peer";
      p.static_public.fill(7);
      auto held = r.db.lock();
      if (!held) return unexpected(EngineError::io_other("state.db mutex poisoned"));
      auto id = pairing::sqlite_store::commit_paired_peer_locked(**held, p, 1000, std::nullopt);
      if (!id) return unexpected(EngineError::io_other(id.error().fmt()));
      peer = *id;
      return 1;
    };
    EXPECT_TRUE(rt::block_on(rt, transfer::engine::run_receiver_job(rt, store, pair_peer)));
    auto insert = [this](transfer::receiver::ReceiverState& r) -> Result<int, EngineError> {
      transfer::store::IncomingTransferRow row;
      row.peer_id = peer;
      row.transfer_id = TID;
      row.part_id.fill(3);
      row.file_name = "resting.bin";
      row.file_size = 1000;
      row.chunk_size = 65536;
      row.destination_dir = r.incoming_dir;
      row.state = transfer::store::IncomingState::paused;
      row.receiver_pause_reason = transfer::store::ReceiverPauseReason::user;
      const auto now = r.clock->now_ms();
      row.created_at = row.updated_at = row.last_activity_at = now;
      row.expires_at = transfer::store::expiry_after(now);
      if (auto ins = dbq::locked_insert_incoming(r.db, row); !ins) return unexpected(std::move(ins).error());
      r.touched->incoming(row.peer_id, row.transfer_id);
      return 1;
    };
    EXPECT_TRUE(rt::block_on(rt, transfer::engine::run_receiver_job(rt, store, insert)));
    ctx = start_helper(e);
    ctx.minor->store(5);
    protocol::cbor::Array kinds;
    for (std::uint64_t k = 4; k <= 6; ++k) kinds.push_back(protocol::cbor::Value::from_u64(k));
    protocol::cbor::Map p;
    protocol::api::put(p, 1, protocol::cbor::Value::from_array(std::move(kinds)));
    const auto subscribe = static_cast<std::uint16_t>(api::Method::events_subscribe);
    auto subscribed = rt::block_on(rt, api::dispatch(api::Request{0, subscribe, std::move(p)}, ctx));
    EXPECT_TRUE(subscribed) << subscribed.error().message.value_or("");
  }
  ~LoopFixture() {
    if (e) stop(rt, e);
  }

  // One job that writes the row as `sql` says and notes it, as the transfer jobs do.
  void write(const std::string& sql) {
    auto op = [this, sql](transfer::receiver::ReceiverState& r) -> Result<int, EngineError> {
      auto held = r.db.lock();
      if (!held) return unexpected(EngineError::io_other("state.db mutex poisoned"));
      if (auto done = (**held).connection.exec_batch("UPDATE incoming_transfers SET " + sql); !done)
        return unexpected(EngineError::io_other("update failed"));
      r.touched->incoming(peer, TID);
      return 1;
    };
    ASSERT_TRUE(rt::block_on(rt, transfer::engine::run_receiver_job(rt, store, op)));
  }
  std::optional<ipcp::TransferChanged> changed_with_code(std::uint32_t code) {
    return events.wait_for<ipcp::TransferChanged>(
        ctx, [code](const ipcp::TransferChanged& c) { return c.transfer.reason_code == code; }, 20s);
  }

  rt::Runtime rt{4, 4};
  TempDir tmp;
  Engine e;
  std::shared_ptr<transfer::engine::TransferStore> store;
  std::string peer;
  api::RequestContext ctx;
  vantor::testing::EventLog events;
};

// A row written over and over while a client listens: a pass per write would tell each
// flip; spaced passes read the flips of a spacing together, so the client hears of at
// most one per spacing the burst took (and the first at once).
TEST(ReconcileLoopRun, ABurstOfWritesIsReadByAPassPerSpacing) {
  LoopFixture f;
  ASSERT_TRUE(f.e);
  // A lone write after a quiet time is told.
  std::this_thread::sleep_for(3 * reconcile::SPACING);
  f.write("reason_code = 1");
  ASSERT_TRUE(f.changed_with_code(1));
  f.events.forget(f.ctx);

  constexpr int FLIPS = 41;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < FLIPS; ++i) f.write("sender_paused = 1 - sender_paused");
  const auto took = std::chrono::steady_clock::now() - began;
  // Written after the burst: the pass that tells it has read every flip, and any pass
  // after it finds nothing new.
  f.write("reason_code = 2");
  auto last = f.changed_with_code(2);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->transfer.sender_paused, std::optional<bool>(true));
  std::size_t told = 1;
  for (const auto& ev : f.events.seen) told += std::holds_alternative<ipcp::TransferChanged>(ev) ? 1 : 0;
  const auto spacings = static_cast<std::size_t>(took / reconcile::SPACING);
  EXPECT_LE(told, spacings + 3) << FLIPS << " flips in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                << " ms were told " << told << " times";
}

// An offset held back by the progress interval goes out once it has passed, though no
// write follows to wake the loop.
TEST(ReconcileLoopRun, ProgressHeldBackStillGoesOut) {
  LoopFixture f;
  ASSERT_TRUE(f.e);
  f.write("received_offset = 100");
  f.write("received_offset = 200");
  auto got = f.events.wait_for<ipcp::TransferProgress>(
      f.ctx, [](const ipcp::TransferProgress& p) { return p.bytes_transferred == 200; }, 20s);
  EXPECT_TRUE(got) << "the last offset was never told";
}

}  // namespace
}  // namespace vantor::engine
