// The listing of changed rows runs its reads as jobs of the two halves; a queued job
// runs even when its caller has gone (the engine stopping aborts the waiting reconcile
// pass), so what the job reads and writes must be its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "rt/task.hpp"
#include "xferjobs/engine_fixture.hpp"

namespace vantor::testing {
namespace {

namespace te = transfer::engine;

boost::asio::awaitable<void> list_and_forget(te::EnginePtr e, te::TouchedRows::Taken notes) {
  (void)co_await te::list_changed(std::move(e), std::move(notes));
}

TEST(ListChanged, AJobWhoseCallerWasAbortedWhileItWaitedRunsOnStateOfItsOwn) {
  EngineFixture ef;
  // Rows that are not there: the job notes each as gone, writing as it reads.
  te::TouchedRows::Taken notes;
  for (std::uint8_t i = 0; i < 64; ++i) notes.outgoing.insert(id16(i));
  {
    auto held = ef.engine->store->sender.lock();  // the listing's job queues behind this
    ASSERT_TRUE(held);
    auto task = rt::spawn(ef.rt.executor(), list_and_forget(ef.engine, std::move(notes)), "listing");
    ef.io_caught_up();
    task.abort();
    auto ended = boost::asio::co_spawn(ef.rt.executor(), task.finished(), boost::asio::use_future);
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Whatever the aborted pass's frame held is free now: take it and scribble on it.
    std::vector<std::unique_ptr<char[]>> reuse;
    for (std::size_t size : {48, 64, 80, 96, 128}) {
      for (int n = 0; n < 256; ++n) {
        reuse.emplace_back(new char[size]);
        std::memset(reuse.back().get(), 0xA5, size);
      }
    }
  }
  // The half is free: the queued job runs; a job queued after it runs after it.
  auto after = [](transfer::sender::SenderState&) -> Result<int, engine::EngineError> { return 1; };
  auto done = boost::asio::co_spawn(ef.rt.executor(), te::run_sender_job(ef.rt, ef.engine->store, std::move(after)),
                                    boost::asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

}  // namespace
}  // namespace vantor::testing
