/*
 * Exercises the handle that spawn returns: aborting a task while it waits, and a task that throws.
 * The test thread drives everything through block_on and judges the result from the handle and
 * from the log, where Failures collects the names of failed tasks. The log level is set before
 * anything is spawned.
 */
#include "rt/task.hpp"

#include <gtest/gtest.h>

#include "rt/channel.hpp"
#include "util/log.hpp"

namespace vantor::rt {
namespace {
using namespace std::chrono_literals;

struct Failures {
  std::mutex mutex;
  std::vector<std::string> tasks;
  // Declared after mutex and tasks, so it is destroyed first and its callback cannot reach members
  // that are already gone.
  log::Observer observer{[this](const log::Record& r) {
    if (r.message != "task failed") return;
    std::lock_guard lock(mutex);
    for (const auto& [k, v] : r.fields)
      if (k == "task") tasks.push_back(v);
  }};
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return tasks;
  }
};

// Abort stops a task at whatever it waits on, quietly, and its end can be awaited.
TEST(TaskHandle, AbortEndsATaskAtItsWait) {
  log::init("info");
  Failures failures;
  Runtime rt(2);
  auto inbox = Inbox<int>::unbounded(rt.executor());
  // A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame. The
  // waits array must therefore outlive the tasks, which holds because each one is awaited inside
  // the loop.
  struct Wait {
    const char* name;
    std::function<Task<void>()> body;
  };
  const Wait waits[] = {
      {"inbox", [inbox]() -> Task<void> {
         for (;;) co_await inbox->receive();
       }},
      {"sleep", []() -> Task<void> { co_await sleep_for(1h); }},
      {"deadline", [inbox]() -> Task<void> {
         for (;;) co_await receive_until(*inbox, Clock::now() + 1h);
       }},
  };
  for (const auto& w : waits) {
    SCOPED_TRACE(w.name);
    auto task = spawn(rt.executor(), w.body(), w.name);
    EXPECT_FALSE(task.is_finished());
    task.abort();
    EXPECT_TRUE(block_on(rt, task.finished()));
    EXPECT_TRUE(task.is_finished());
  }
  ASSERT_TRUE(inbox->try_send(1));  // the aborted receivers took nothing
  EXPECT_EQ(inbox->size(), 1u);
  EXPECT_TRUE(failures.seen().empty());
}

TEST(TaskHandle, AFailingTaskIsLoggedAndFinishes) {
  log::init("info");
  Failures failures;
  Runtime rt(2);
  auto task = spawn(rt.executor(), []() -> Task<void> {
    throw std::runtime_error("broken");
    // Never reached, but it makes the lambda a coroutine; without it the throw would leave the
    // call itself, before spawn had a task.
    co_return;
  }(), "worker");
  EXPECT_TRUE(block_on(rt, task.finished()));
  task.abort();  // after the end: nothing happens
  EXPECT_EQ(failures.seen(), std::vector<std::string>{"worker"});
}

}  // namespace
}  // namespace vantor::rt
