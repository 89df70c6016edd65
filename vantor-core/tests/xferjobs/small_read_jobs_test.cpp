// A small source's whole read, made and let go of by the job that planned it: the stream
// task started from that plan sends the DATA and ends, with no job of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine_fixture.hpp"
#include "transfer/engine_internal.hpp"
#include "transfer/sender.hpp"

namespace vantor::testing {
namespace {

namespace te = transfer::engine;
namespace sx = transfer::sender;

TEST(SmallReadJobs, TheStreamTaskSendsAPlannedWholeReadWithNoJob) {
  EngineFixture t;
  const StreamKey key{1, 1};
  const auto path = (t.f.dir.path / "small.bin").string();
  write_file(path, bytes_of(3 * 4096 + 100, 4));
  std::future<void> task;
  {
    auto held = t.engine->store->sender.lock();
    ASSERT_TRUE(held);
    sx::SenderState& s = **held;
    transfer::PeerLimits limits;
    limits.max_message_size = 4096 + 32;  // chunks of 4096 bytes
    s.peer_sessions.register_session(t.f.peer, key.session_id, limits);
    auto made = sx::create(s, t.f.peer, path);
    ASSERT_TRUE(made) << made.error().fmt();
    const auto id = made->first;
    ASSERT_TRUE(sx::finish_hashing(s, t.f.t0, id, transfer::fs::hash_source(*s.file_hook, std::nullopt, path)));
    ASSERT_TRUE(sx::bind_offer(s, id, s.in_flight.find(id)->generation, key));
    ps::TransferAccept yes;
    yes.transfer_id = id;
    yes.offset = 0;
    ASSERT_TRUE(sx::on_answer(s, t.f.t0, t.f.peer, key, yes));
    // What the answer's job plans for the stream task.
    auto plan = sx::read_chunk(s, id);
    ASSERT_TRUE(plan);
    ASSERT_TRUE(std::holds_alternative<sx::Emitted>(*plan));
    ASSERT_TRUE(std::get<sx::Emitted>(*plan).read_released);
    const auto messages = std::get<sx::Emitted>(*plan).effects.outbox.size();
    ASSERT_EQ(messages, 4u);

    // The half stays held here: a job the task ran would never end.
    const auto before = t.engine->messages_sent.load();
    std::optional<sx::ReadOutcome> planned(std::move(*plan));
    task = boost::asio::co_spawn(t.rt.executor(), te::detail::stream_task_planned(t.engine, id, std::move(planned)),
                                 boost::asio::use_future);
    EXPECT_EQ(task.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the stream task waited for a job after its data";
    EXPECT_EQ(t.engine->messages_sent.load() - before, messages);
    EXPECT_FALSE(s.in_flight.find(id)->read_pending);
  }
  task.get();
}

}  // namespace
}  // namespace vantor::testing
