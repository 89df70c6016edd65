// A run of queued DATA messages handed to the receiver in one job: the chunks land in
// order, and a crash met inside the run stops it where one-at-a-time handling stops.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "engine_fixture.hpp"

namespace vantor::testing {
namespace {

namespace te = transfer::engine;
namespace hub = session::hub;

constexpr std::uint32_t CHUNK = 4096;

struct RunFixture : EngineFixture {
  const StreamKey key{1, 1};
  const std::string content = bytes_of(5 * CHUNK, 11);

  RunFixture() {
    auto offer = [this, o = ReceiverFixture::offer_of(1, content, CHUNK)](ReceiverState& rs) {
      rs.streams.insert(key.session_id, transfer::PeerLimits{});
      return transfer::receiver::on_offer(rs, f.t0, f.peer, key, o);
    };
    auto offered = rt::block_on(rt, te::run_receiver_job(rt, engine->store, std::move(offer)));
    EXPECT_TRUE(offered) << offered.error().fmt();
  }

  hub::SessionEvent data_event(std::size_t chunk, StreamKey on = {1, 1}) const {
    ps::TransferData d;
    d.offset = chunk * CHUNK;
    const auto part = std::string_view(content).substr(chunk * CHUNK, CHUNK);
    d.data.assign(part.begin(), part.end());
    return hub::ev::Message{f.peer, ps::Message(std::move(d)), on.stream_id, false, 0, on.session_id};
  }

  void run(std::initializer_list<std::size_t> chunks) {
    std::vector<hub::SessionEvent> events;
    for (auto c : chunks) events.push_back(data_event(c));
    rt::block_on(rt, te::on_data_run(engine, std::move(events)));
  }

  // What the receiver counts as received, and the part file's bytes.
  std::pair<std::uint64_t, std::string> received() {
    auto held = engine->store->receiver.lock_ignoring_poison();
    auto* ls = held->streams.find(transfer::receiver::TransferKey{f.peer, id16(1)});
    if (!ls) return {0, "no live stream"};
    std::ifstream in(ls->part_path, std::ios::binary);
    return {ls->received_offset, std::string(std::istreambuf_iterator<char>(in), {})};
  }
};

TEST(DataRun, ChunksOfARunAreWrittenInOrderAndARepeatIsIgnored) {
  RunFixture r;
  r.run({0, 1, 2, 1});
  EXPECT_FALSE(r.engine->halted());
  auto [offset, bytes] = r.received();
  EXPECT_EQ(offset, 3u * CHUNK);
  EXPECT_EQ(bytes, r.content.substr(0, 3 * CHUNK));
  // The next run goes on from there.
  r.run({3, 4});
  std::tie(offset, bytes) = r.received();
  EXPECT_EQ(offset, 5u * CHUNK);
  EXPECT_EQ(bytes, r.content);
}

TEST(DataRun, ACrashInsideARunHaltsTheEngineAndNoLaterChunkIsWritten) {
  RunFixture r;
  r.f.crash->at = engine::CrashPoint::MidChunk;
  r.f.crash->skip = 1;  // the second chunk's write is the last thing done
  r.run({0, 1, 2, 3});
  EXPECT_TRUE(r.engine->halted());
  auto [offset, bytes] = r.received();
  EXPECT_EQ(offset, 1u * CHUNK);
  EXPECT_EQ(bytes, r.content.substr(0, 2 * CHUNK));
  EXPECT_EQ(r.f.crash->seen, 2);
}

TEST(DataRun, ARunLostWithItsBatchParksEachOfItsStreamsAndRunsNoChunkTwice) {
  RunFixture r;
  const StreamKey other{1, 2};
  auto offer = [&r, other, o = ReceiverFixture::offer_of(2, r.content, CHUNK)](ReceiverState& rs) {
    return transfer::receiver::on_offer(rs, r.f.t0, r.f.peer, other, o);
  };
  ASSERT_TRUE(rt::block_on(r.rt, te::run_receiver_job(r.rt, r.engine->store, std::move(offer))));
  // The run's job shares a batch with a job that writes and one after it that SQLite's
  // own rollback stands for: the run's chunks are written, what it recorded is gone.
  auto run = r.lose_with_batch<ReceiverState>([&r, other] {
    std::vector<hub::SessionEvent> events;
    events.push_back(r.data_event(0));
    events.push_back(r.data_event(0, other));
    events.push_back(r.data_event(1));
    events.push_back(r.data_event(1, other));
    return boost::asio::co_spawn(r.rt.executor(), te::on_data_run(r.engine, std::move(events)),
                                 boost::asio::use_future);
  });
  run.get();
  // Each stream stops where it was durable, as a pause: neither is failed, and neither
  // is left with chunks run again from emptied buffers (which reads as a protocol
  // violation). The settling pass then parks the rows with their part files.
  {
    auto held = r.engine->store->receiver.lock_ignoring_poison();
    EXPECT_TRUE(held->streams.live().empty());
  }
  auto parked = [&](std::uint8_t id) {
    auto row = transfer::receiver::load(r.f.db, r.f.peer, id16(id));
    return row && *row && (*row)->state == IncomingState::paused;
  };
  for (int i = 0; i < 600 && !(parked(1) && parked(2)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (std::uint8_t id : {1, 2}) {
    SCOPED_TRACE(static_cast<int>(id));
    auto row = transfer::receiver::load(r.f.db, r.f.peer, id16(id));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->state, IncomingState::paused);
    EXPECT_EQ((*row)->reason_code, std::nullopt);
    EXPECT_EQ((*row)->received_offset, 0u);
  }
}

// The person cancels a download whose part file holds acknowledged bytes: the part file
// goes only once the row that ends the transfer is durable. Lost with its batch (as a
// power cut before the commit would lose it), the row still names the part file at
// its offset, and the file is still there; committed, the file goes.
TEST(DataRun, ACancelledDownloadsPartFileGoesOnlyOnceItsEndIsDurable) {
  RunFixture r;
  r.run({0, 1});
  auto [offset, bytes] = r.received();
  ASSERT_EQ(offset, 2u * CHUNK);
  const auto part = [&] {
    auto held = r.engine->store->receiver.lock_ignoring_poison();
    return held->streams.find(transfer::receiver::TransferKey{r.f.peer, id16(1)})->part_path;
  }();
  ASSERT_TRUE(std::filesystem::exists(part));
  auto lost = r.lose_with_batch<ReceiverState>([&r] {
    return boost::asio::co_spawn(r.rt.executor(),
                                 te::cancel(r.engine, r.f.peer, id16(1), protocol::api::TransferDirection::incoming),
                                 boost::asio::use_future);
  });
  EXPECT_FALSE(lost.get()) << "the cancel's batch was not lost";
  r.io_caught_up();
  EXPECT_EQ(r.f.row(1).state, IncomingState::receiving);
  EXPECT_TRUE(std::filesystem::exists(part)) << "deleted before the end of its transfer was durable";

  auto again = rt::block_on(r.rt, te::cancel(r.engine, r.f.peer, id16(1), protocol::api::TransferDirection::incoming));
  ASSERT_TRUE(again) << again.error().fmt();
  EXPECT_EQ(r.f.row(1).state, IncomingState::cancelled);
  for (int i = 0; i < 600 && std::filesystem::exists(part); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(std::filesystem::exists(part)) << "the cancelled transfer's part file stayed";
}

}  // namespace
}  // namespace vantor::testing
