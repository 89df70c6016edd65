#include "rt/runtime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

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

}  // namespace
}  // namespace vantor::rt
