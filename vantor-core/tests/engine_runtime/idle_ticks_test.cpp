// An engine with nothing to do: its periodic ticks leave the blocking pool alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "db/db_fixture.hpp"
#include "engine_fixture.hpp"
#include "engine/engine_parts.hpp"
#include "transfer/engine.hpp"
#include "transfer/store_jobs.hpp"

namespace vantor::engine {
namespace {

using testing::options_for;
using testing::start_on;
using testing::stop;
using vantor::testing::TempDir;

template <class Half>
bool has_jobs(transfer::engine::JobQueue<Half>& q) {
  std::lock_guard l(q.mutex);
  return q.draining || !q.waiting.empty();
}

bool becomes(const std::atomic<bool>& flag, bool want) {
  for (int i = 0; i < 1000 && flag.load() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag.load() == want;
}

// The only pool thread is held by the test: a job either half is given meanwhile stays
// queued where the test sees it. For a second none may come.
TEST(IdleTicks, AnIdleEnginesMaintenanceTicksQueueNoJob) {
  rt::Runtime rt(2, 1);
  TempDir tmp;
  auto e = start_on(rt, options_for(tmp.path / "state"));
  ASSERT_TRUE(e) << e.error().display();
  auto store = (*e)->parts->transfers->store;
  // Idle means its maintenance found nothing due (start-up's own jobs, and the first
  // ticks, which may find a half busy with them, are over).
  ASSERT_TRUE(becomes(store->maintenance_quiet, true)) << "an idle engine's maintenance kept ticking";
  for (int i = 0; i < 500 && (has_jobs(store->receiver_jobs) || has_jobs(store->sender_jobs)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::promise<void> holding, release;
  auto released = release.get_future().share();
  boost::asio::post(rt.blocking_executor(), [&holding, released] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  bool queued = false;
  // Four ticks' worth (250 ms each): a tick that posts its jobs shows within the first.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  while (!queued && std::chrono::steady_clock::now() < until) {
    queued = has_jobs(store->receiver_jobs) || has_jobs(store->sender_jobs);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  release.set_value();
  EXPECT_FALSE(queued) << "an idle engine's tick gave the blocking pool a job";
  stop(rt, *e);
}

// With nothing in either half that falls due by time, the maintenance task sleeps (its
// quiet flag up) instead of ticking. The first job to end after that takes the flag
// down and wakes it: it looks again and, finding nothing, sleeps again. A task the job
// did not wake would not look again for a minute.
TEST(IdleTicks, AQuietMaintenanceTaskWakesForTheNextJob) {
  rt::Runtime rt(2, 1);
  TempDir tmp;
  auto e = start_on(rt, options_for(tmp.path / "state"));
  ASSERT_TRUE(e) << e.error().display();
  auto transfers = (*e)->parts->transfers;
  auto& store = *transfers->store;
  ASSERT_TRUE(becomes(store.maintenance_quiet, true)) << "an idle engine's maintenance kept ticking";
  auto plain = [](transfer::receiver::ReceiverState&) -> Result<int, EngineError> { return 1; };
  ASSERT_TRUE(rt::block_on(rt, transfer::engine::run_receiver_job(rt, transfers->store, plain)));
  EXPECT_FALSE(store.maintenance_quiet.load());
  EXPECT_TRUE(becomes(store.maintenance_quiet, true)) << "the job's end did not wake the maintenance task";
  stop(rt, *e);
}

}  // namespace
}  // namespace vantor::engine
