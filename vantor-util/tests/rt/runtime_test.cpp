#include "rt/runtime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "rt/semaphore.hpp"
#include "util/log.hpp"

namespace vantor::rt {
namespace {
namespace asio = boost::asio;

struct Captured {
  std::mutex mutex;
  std::vector<log::Record> records;
  bool has(std::string_view message, std::string_view field, std::string_view value) {
    std::lock_guard lock(mutex);
    for (const auto& r : records) {
      if (r.message != message) continue;
      for (const auto& [k, v] : r.fields)
        if (k == field && v.find(value) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(Blocking, RunsOffTheIoThreadsAndResumesTheCaller) {
  Runtime rt(2, 2);
  auto got = block_on(rt, [](Runtime& rt) -> Task<std::pair<bool, bool>> {
    const auto caller = std::this_thread::get_id();
    std::thread::id job_thread;
    auto v = co_await blocking(rt, [&] {
      job_thread = std::this_thread::get_id();
      return 41 + 1;
    });
    const bool resumed_off_pool = std::this_thread::get_id() != job_thread;
    co_return std::pair{v == std::optional<int>(42) && job_thread != caller, resumed_off_pool};
  }(rt));
  EXPECT_TRUE(got.first);
  EXPECT_TRUE(got.second);
}

TEST(Blocking, ThrowingJobGivesEmptyAndIsLogged) {
  log::init("info");
  Captured seen;
  log::Observer observer([&](const log::Record& r) {
    std::lock_guard lock(seen.mutex);
    seen.records.push_back(r);
  });
  Runtime rt(2, 1);
  auto got = block_on(rt, blocking(rt, []() -> int { throw std::runtime_error("disk on fire"); }));
  EXPECT_EQ(got, std::nullopt);
  EXPECT_TRUE(seen.has("blocking job failed", "error", "disk on fire"));
  bool ran = false;
  EXPECT_EQ(block_on(rt, blocking(rt, [&] { ran = true; })), std::optional<bool>(true));
  EXPECT_TRUE(ran);
}

TEST(Supervised, LogsAnEscapedExceptionWithTheTaskName) {
  log::init("info");
  Captured seen;
  log::Observer observer([&](const log::Record& r) {
    std::lock_guard lock(seen.mutex);
    seen.records.push_back(r);
  });
  Runtime rt(2);
  std::promise<void> finished;
  auto handler = rt.supervised("pairing_mgr");
  asio::co_spawn(rt.make_strand(), []() -> Task<void> {
    throw std::logic_error("bad state");
    co_return;
  }, [&](std::exception_ptr ep) {
    handler(ep);
    finished.set_value();
  });
  finished.get_future().wait();
  EXPECT_TRUE(seen.has("task failed", "task", "pairing_mgr"));
  EXPECT_TRUE(seen.has("task failed", "error", "bad state"));
}

TEST(Sleep, SleepForWaitsAtLeastTheDuration) {
  Runtime rt(2);
  const auto start = Clock::now();
  EXPECT_TRUE(block_on(rt, sleep_for(std::chrono::milliseconds(2))));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2));
}

// Tasks still waiting when the runtime goes are destroyed with it, whatever they wait
// on, and release what they own.
TEST(Runtime, DestroysTasksThatStillWait) {
  std::weak_ptr<int> owned_by_tasks;
  {
    Runtime rt(2);
    auto token = std::make_shared<int>(7);
    owned_by_tasks = token;
    auto strand = rt.make_strand();
    auto waiting_inbox = Inbox<int>::bounded(rt.executor(), 1);
    auto [reply, answer] = oneshot<int>(rt.executor());
    Semaphore sem(rt.executor(), 0);
    asio::co_spawn(strand, []([[maybe_unused]] std::shared_ptr<int> t, std::shared_ptr<Inbox<int>> in) -> Task<void> {
      co_await in->receive();
    }(token, waiting_inbox), asio::detached);
    asio::co_spawn(strand, []([[maybe_unused]] std::shared_ptr<int> t, Answer<int> a) -> Task<void> {
      co_await a.get();
    }(token, std::move(answer)), asio::detached);
    asio::co_spawn(strand, []([[maybe_unused]] std::shared_ptr<int> t, Semaphore s) -> Task<void> {
      co_await s.acquire();
    }(token, sem), asio::detached);
    asio::co_spawn(strand, []([[maybe_unused]] std::shared_ptr<int> t) -> Task<void> {
      co_await sleep_for(std::chrono::hours(1));
    }(token), asio::detached);
    token.reset();
    block_on(rt, [](Executor strand) -> Task<void> { co_await asio::post(strand, asio::use_awaitable); }(strand));
    EXPECT_FALSE(owned_by_tasks.expired());
    rt.stop();
    waiting_inbox.reset();
  }
  EXPECT_TRUE(owned_by_tasks.expired());
}

TEST(Runtime, ATaskMayStopTheRuntime) {
  Runtime rt(2);
  std::promise<void> asked;
  asio::co_spawn(rt.make_strand(), [](Runtime& rt, std::promise<void>& asked) -> Task<void> {
    rt.stop();
    asked.set_value();
    co_return;
  }(rt, asked), asio::detached);
  asked.get_future().wait();
  rt.stop();  // joins from outside
  EXPECT_TRUE(rt.stopped());
}

}  // namespace
}  // namespace vantor::rt
