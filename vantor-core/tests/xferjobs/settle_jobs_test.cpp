// A verification whose record state.db refused leaves no entry behind that makes the
// settling pass skip its row: once writes work again the row is settled, not left
// verifying until a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "receiver/receiver_fixture.hpp"
#include "transfer/engine.hpp"
#include "transfer/sender.hpp"

namespace vantor::testing {
namespace {

namespace te = transfer::engine;
namespace rx = transfer::receiver;

constexpr std::uint32_t CHUNK = 4096;

struct Verifying {
  ReceiverFixture f;
  rt::Runtime rt{1, 2};
  te::EnginePtr engine;
  const StreamKey key{1, 1};
  const std::string content = bytes_of(3 * CHUNK + 100, 5);

  Verifying() {
    f.set_mode("auto");
    te::StartHandles h(f.db);
    h.clock = f.clock;
    h.crash_points = f.crash;
    h.file_hook = f.hook;
    h.free_space = f.space;
    h.incoming_dir = f.incoming();
    h.min_free_space_margin = 0;
    engine = te::start(rt, std::move(h), te::StartSettings{}).engine;
  }
  ~Verifying() { engine.reset(); }

  // Receives the whole file on the engine's receiver half and returns the request that
  // the end of data hands to verification.
  transfer::fs::PromotionRequest receive_all() {
    auto held = engine->store->receiver.lock_ignoring_poison();
    ReceiverState& rs = *held;
    rs.streams.insert(key.session_id, transfer::PeerLimits{});
    auto offered = rx::on_offer(rs, f.t0, f.peer, key, ReceiverFixture::offer_of(1, content, CHUNK));
    EXPECT_TRUE(offered);
    for (std::uint64_t off = 0; off < content.size(); off += CHUNK) {
      ps::TransferData d;
      d.offset = off;
      const auto part = std::string_view(content).substr(off, CHUNK);
      d.data.assign(part.begin(), part.end());
      auto fx = rx::on_data(rs, f.t0, key, d);
      EXPECT_TRUE(fx);
      while (fx && !fx->receive_progress.empty()) {
        auto item = std::move(fx->receive_progress.back());
        fx->receive_progress.pop_back();
        auto outcome = te::sync_part_file(item);
        auto more = rx::checkpoint(rs, std::move(item), outcome);
        EXPECT_TRUE(more);
        if (more) fx->merge(std::move(*more));
      }
    }
    auto fin = rx::on_fin(rs, key, ps::TransferFin{id16(1)});
    EXPECT_TRUE(fin && fin->verifications.size() == 1);
    return std::move(fin->verifications.at(0));
  }

  void refuse_writes(bool on) { f.exec(std::string("PRAGMA query_only = ") + (on ? "ON" : "OFF")); }

  Effects settle() {
    auto op = [](ReceiverState& rs) { return rx::settle_undriven(rs); };
    auto fx = rt::block_on(rt, te::run_receiver_job(rt, engine->store, std::move(op)));
    EXPECT_TRUE(fx) << fx.error().fmt();
    return fx ? std::move(*fx) : Effects{};
  }
};

TEST(SettleAfterRefusedWrites, AVerificationWhoseRecordWasRefusedIsSettledOnceWritesWork) {
  struct Case {
    const char* name;
    bool name_taken;  // a foreign file holds the plain name: the retry's record is refused
  };
  for (const Case c : {Case{"promoted", false}, Case{"name taken", true}}) {
    SCOPED_TRACE(c.name);
    Verifying v;
    const std::string plain = v.f.incoming() + "/file.bin";
    if (c.name_taken) {
      std::filesystem::create_directories(v.f.incoming());
      std::ofstream(plain) << "someone else's";
    }
    auto req = v.receive_all();
    v.refuse_writes(true);
    rt::block_on(v.rt, te::verify_and_promote_task(v.engine, std::move(req)));
    v.refuse_writes(false);
    ASSERT_EQ(v.f.row(1).state, IncomingState::verifying);

    auto fx = v.settle();
    // Verified again where the name was taken; the outcome of that is recorded.
    for (auto& again : fx.verifications) rt::block_on(v.rt, te::verify_and_promote_task(v.engine, std::move(again)));
    const auto row = v.f.row(1);
    ASSERT_EQ(row.state, IncomingState::completed) << "the row was left verifying";
    ASSERT_TRUE(row.final_path);
    EXPECT_EQ(read_file(*row.final_path), v.content);
    if (c.name_taken) EXPECT_NE(*row.final_path, plain);
  }
}

// A stream task whose job is lost with its batch (another job's refused write rolled
// it back) leaves the transfer: held in flight with its read mark set, nothing would
// ever send its data again, while the receiver waits on the stream.
TEST(SettleAfterRefusedWrites, AStreamTaskWhoseJobWasLostLeavesTheTransfer) {
  Verifying v;
  namespace sx = transfer::sender;
  const auto path = (v.f.dir.path / "src.bin").string();
  write_file(path, v.content);
  transfer::engine::Id16 id{};
  {
    auto held = v.engine->store->sender.lock_ignoring_poison();
    sx::SenderState& s = *held;
    transfer::PeerLimits limits;
    s.peer_sessions.register_session(v.f.peer, v.key.session_id, limits);
    auto made = sx::create(s, v.f.peer, path);
    ASSERT_TRUE(made) << made.error().fmt();
    id = made->first;
    ASSERT_TRUE(sx::finish_hashing(s, v.f.t0, id, transfer::fs::hash_source(*s.file_hook, std::nullopt, path)));
    ASSERT_TRUE(s.in_flight.contains(id)) << "not offered";
    ps::TransferAccept yes;
    yes.transfer_id = id;
    yes.offset = 0;
    ASSERT_TRUE(sx::on_answer(s, v.f.t0, v.f.peer, v.key, yes));
    ASSERT_TRUE(s.in_flight.find(id) && s.in_flight.find(id)->data_started);
  }
  auto waiting = [&v] {
    std::lock_guard held(v.engine->store->sender_jobs.mutex);
    return v.engine->store->sender_jobs.waiting.size();
  };
  using Out = Result<int, engine::EngineError>;
  std::future<Out> writer, rollback;
  std::future<void> task;
  {
    auto half = v.engine->store->sender.lock();
    ASSERT_TRUE(half);
    auto write = [](sx::SenderState& s) -> Out {
      auto held = s.db.lock();
      testing::exec((**held).connection, "UPDATE peers SET accept_mode = accept_mode");
      return 1;
    };
    writer = boost::asio::co_spawn(v.rt.executor(), te::run_sender_job(v.rt, v.engine->store, std::move(write)),
                                   boost::asio::use_future);
    for (int i = 0; i < 500 && waiting() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    task = boost::asio::co_spawn(v.rt.executor(), te::stream_task(v.engine, id), boost::asio::use_future);
    for (int i = 0; i < 500 && waiting() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto undo = [](sx::SenderState& s) -> Out {
      auto held = s.db.lock();
      if (!(**held).connection.exec_batch("ROLLBACK")) return unexpected(engine::EngineError::io_other("no transaction"));
      return 2;
    };
    rollback = boost::asio::co_spawn(v.rt.executor(), te::run_sender_job(v.rt, v.engine->store, std::move(undo)),
                                     boost::asio::use_future);
    for (int i = 0; i < 500 && waiting() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The engine's own tick may have queued a job among them (it finds this half held);
    // lost with the same batch, it changes nothing here.
    ASSERT_GE(waiting(), 3u);
  }
  EXPECT_FALSE(writer.get());
  EXPECT_FALSE(rollback.get());
  task.get();
  auto held = v.engine->store->sender.lock_ignoring_poison();
  EXPECT_FALSE(held->in_flight.contains(id)) << "the transfer is held in flight with nothing to drive it";
  auto row = sx::load(*held, id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, transfer::store::OutgoingState::paused);
}

}  // namespace
}  // namespace vantor::testing
