// A transfer.get that lands among jobs whose batch is lost (SQLite's rollback after
// refused writes, as on a full state disk) still answers: a job that only reads runs
// on committed rows, never in a batch whose writes can be refused.
#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace vantor::testing {
namespace {

namespace te = transfer::engine;

TEST(ReadJobs, TransferGetAnswersWhileTheWritesAroundItAreLost) {
  EngineFixture r;
  const StreamKey key{1, 1};
  auto offer = [&r, key, o = ReceiverFixture::offer_of(1, bytes_of(4096, 3))](ReceiverState& rs) {
    rs.streams.insert(key.session_id, transfer::PeerLimits{});
    return transfer::receiver::on_offer(rs, r.f.t0, r.f.peer, key, o);
  };
  ASSERT_TRUE(rt::block_on(r.rt, te::run_receiver_job(r.rt, r.engine->store, std::move(offer))));
  auto got = r.lose_with_batch<ReceiverState>(
      [&r] {
        return boost::asio::co_spawn(
            r.rt.executor(), te::get_transfer(r.engine, r.f.peer, id16(1), protocol::api::TransferDirection::incoming),
            boost::asio::use_future);
      },
      /*writer_lost=*/false);
  auto answer = got.get();
  ASSERT_TRUE(answer) << static_cast<int>(answer.error().code);
  EXPECT_EQ(answer->transfer_id, id16(1));
}

}  // namespace
}  // namespace vantor::testing
