#include "rt/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "rt/channel.hpp"
#include "rt/io_helpers.hpp"
#include "rt/oneshot.hpp"
#include "rt/select.hpp"
#include "rt/semaphore.hpp"
#include "rt/task.hpp"
#include "thread_switches.hpp"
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


// Handlers that defer their next step (Handoff::continuation) all the way: whichever io
// thread runs the last one must leave its deferred step to a thread that will run it.
// The resident's busy spells now and then bring the helper thread in and let it leave
// again, with the queued wake-ups going to whichever thread runs.
TEST(Runtime, ChainOfContinuationsRunsToTheEndWhileHelpersComeAndGo) {
  // Before the runtime: a chain that failed the test may still run as the runtime goes.
  std::atomic<int> trips{0};
  std::atomic<bool> enough{false};  // a slow machine makes fewer round trips, not a longer test
  Runtime rt(2);
  constexpr int ROUND_TRIPS = 50'000;
  auto pings = Inbox<int>::bounded(rt.executor(), 1, Handoff::continuation);
  auto pongs = Inbox<int>::bounded(rt.executor(), 1, Handoff::continuation);
  auto nudges = Inbox<int>::unbounded(rt.executor());  // queued
  auto drain = spawn(rt.executor(), [](std::shared_ptr<Inbox<int>> in) -> Task<void> {
    while (co_await in->receive()) {
    }
  }(nudges), "nudges");
  auto pong = spawn(rt.executor(), [](std::shared_ptr<Inbox<int>> in, std::shared_ptr<Inbox<int>> out) -> Task<void> {
    while (auto n = co_await in->receive()) out->try_send(int{*n});
  }(pings, pongs), "pong");
  auto done = asio::co_spawn(rt.make_strand(), [](auto pings, auto pongs, auto nudges, std::atomic<int>& trips,
                                                  std::atomic<bool>& enough) -> Task<int> {
    int answered = 0;
    for (int i = 0; i < ROUND_TRIPS && !enough; ++i) {
      if (i % 64 == 0) nudges->try_send(int{i});
      pings->try_send(int{i});
      auto back = co_await pongs->receive();
      if (back && *back == i) ++answered;
      trips.store(i + 1, std::memory_order_relaxed);
    }
    co_return answered;
  }(pings, pongs, nudges, trips, enough), asio::use_future);
  // A step left behind waits for good: nothing else runs on this runtime to wake it. So
  // the chain is stuck once no round trip ends for seconds on end; a slow (sanitized,
  // loaded) machine ends some every few milliseconds.
  int seen = -1;
  const auto started = std::chrono::steady_clock::now();
  auto last_move = started;
  while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(60)) enough = true;
    const int now = trips.load(std::memory_order_relaxed);
    if (now != seen) {
      seen = now;
      last_move = std::chrono::steady_clock::now();
    }
    ASSERT_LT(std::chrono::steady_clock::now() - last_move, std::chrono::seconds(10))
        << "the chain stopped after " << now << " round trips";
  }
  EXPECT_EQ(done.get(), trips.load());
  pings->shut();
  nudges->shut();
}

// An io thread held by one long handler: work handed off meanwhile, in each of the
// ways that count as queued, is taken by another io thread rather than waiting for it.
struct HandOff {
  const char* name;
  // Called on the busy io thread; `ran` is set by the work it hands off.
  std::function<void(Runtime&, std::atomic<bool>& ran, std::shared_ptr<Inbox<int>> waiting)> run;
};
const HandOff queued_hand_offs[] = {
    {"a spawned task",
     [](Runtime& rt, std::atomic<bool>& ran, std::shared_ptr<Inbox<int>>) {
       spawn(rt.executor(), [](std::atomic<bool>& ran) -> Task<void> {
         ran = true;
         co_return;
       }(ran), "set flag");
     }},
    {"a message to a waiting task", [](Runtime&, std::atomic<bool>&, std::shared_ptr<Inbox<int>> waiting) {
       waiting->try_send(1);
     }},
};

TEST(Runtime, QueuedWorkDoesNotWaitForABusyIoThread) {
  for (const auto& c : queued_hand_offs) {
    SCOPED_TRACE(c.name);
    Runtime rt(2);
    std::atomic<bool> ran{false};
    auto waiting = Inbox<int>::unbounded(rt.executor());
    auto receiver = spawn(rt.executor(), [](std::shared_ptr<Inbox<int>> in, std::atomic<bool>& ran) -> Task<void> {
      if (co_await in->receive()) ran = true;
    }(waiting, ran), "receiver");
    // Let the helper park again after the spawn above invited it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto [reply, answer] = oneshot<bool>(rt.executor());
    asio::post(rt.executor(), [&rt, &ran, &c, waiting, r = std::move(reply)]() mutable {
      c.run(rt, ran, waiting);
      const auto give_up = Clock::now() + std::chrono::seconds(10);
      while (!ran.load() && Clock::now() < give_up) std::this_thread::yield();
      r.send(ran.load());
    });
    EXPECT_EQ(block_on(rt, answer.get()), std::optional<bool>(true));
    waiting->shut();
  }
}

// A blocking job's result resumes its caller on an io thread; with the only other one
// busy, that is a helper.
TEST(Runtime, BlockingResultDoesNotWaitForABusyIoThread) {
  Runtime rt(2, 1);
  std::atomic<bool> go{false};
  std::atomic<bool> ran{false};
  auto caller = spawn(rt.executor(), [](Runtime& rt, std::atomic<bool>& go, std::atomic<bool>& ran) -> Task<void> {
    auto done = co_await blocking(rt, [&go] {
      while (!go.load()) std::this_thread::yield();
    });
    if (done) ran = true;
  }(rt, go, ran), "caller");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto [reply, answer] = oneshot<bool>(rt.executor());
  asio::post(rt.executor(), [&go, &ran, r = std::move(reply)]() mutable {
    go = true;
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (!ran.load() && Clock::now() < give_up) std::this_thread::yield();
    r.send(ran.load());
  });
  EXPECT_EQ(block_on(rt, answer.get()), std::optional<bool>(true));
}

// One handler holds an io thread for up to 2 s (it sleeps: whatever it does, nothing
// else can run there). What falls due meanwhile is taken by another io thread: the
// handler itself never returns to its scheduler until it sees that happen.
struct Meanwhile {
  const char* name;
  // Called on the busy io thread; calls `fired` 10 ms after `due`... once it runs.
  std::function<void(Runtime&, Clock::time_point due, std::function<void()> fired)> arm;
};
const Meanwhile due_meanwhile[] = {
    {"a timer armed by the busy handler",
     [](Runtime& rt, Clock::time_point due, std::function<void()> fired) {
       auto timer = std::make_shared<asio::steady_timer>(rt.executor(), due);
       timer->async_wait([timer, fired](boost::system::error_code ec) {
         if (!ec) fired();
       });
     }},
    {"a task spawned meanwhile that sleeps",
     [](Runtime& rt, Clock::time_point due, std::function<void()> fired) {
       spawn(rt.executor(), [](Clock::time_point due, std::function<void()> fired) -> Task<void> {
         if (co_await sleep_until(due)) fired();
       }(due, std::move(fired)), "sleeper");
     }},
};

TEST(Runtime, WhatFallsDueDoesNotWaitForALongHandler) {
  for (const unsigned io_threads : {2u, 4u})
  for (const auto& c : due_meanwhile) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(io_threads);
    Runtime rt(io_threads);
    // Let the helpers park: the handler below then runs on the resident io thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto late = std::make_shared<std::promise<Clock::duration>>();
    auto fired_at = std::make_shared<std::atomic<bool>>(false);
    asio::post(rt.executor(), [&rt, &c, late, fired_at] {
      const auto due = Clock::now() + std::chrono::milliseconds(10);
      std::function<void()> fired = [late, fired_at, due] {
        late->set_value(Clock::now() - due);
        fired_at->store(true);
      };
      c.arm(rt, due, std::move(fired));
      const auto give_up = Clock::now() + std::chrono::seconds(2);
      while (!fired_at->load() && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    auto got = late->get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(got.get(), std::chrono::milliseconds(50));
  }
}

using vantor::testing::switches_of_threads_named;

// Tasks that hand each other work as queued, on the io threads: the thread that hands
// it on takes it next, and no helper is called in for each hand-off (which woke two
// threads and put them to sleep again for every reply). The resident's busy spells and
// the watcher still call one in now and then.
TEST(Runtime, QueuedHandOffsBetweenTasksCallNoHelperIn) {
  Runtime rt(2);
  constexpr int ROUND_TRIPS = 5'000;
  auto pings = Inbox<int>::unbounded(rt.executor());
  auto pongs = Inbox<int>::unbounded(rt.executor());
  auto pong = spawn(rt.executor(), [](std::shared_ptr<Inbox<int>> in, std::shared_ptr<Inbox<int>> out) -> Task<void> {
    while (auto n = co_await in->receive()) out->try_send(int{*n});
  }(pings, pongs), "pong");
  auto* helpers = detail::io_helpers_of(rt.executor());
  ASSERT_NE(helpers, nullptr);
  const auto before = helpers->offers_seen();
  const auto started = Clock::now();
  const int answered = block_on(rt, [](auto pings, auto pongs) -> Task<int> {
    int n = 0;
    for (int i = 0; i < ROUND_TRIPS; ++i) {
      pings->try_send(int{i});
      auto back = co_await pongs->receive();
      if (back && *back == i) ++n;
    }
    co_return n;
  }(pings, pongs));
  const auto offers = helpers->offers_seen() - before;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  EXPECT_EQ(answered, ROUND_TRIPS);
  // At most one a millisecond from busy spells and the watcher (they come every 2 to 10
  // ms); one per hand-off would be ten thousand.
  EXPECT_LE(offers, static_cast<unsigned long>(ms) + 10) << offers << " helper calls in " << ms << " ms";
  pings->shut();
}

// Nothing to run and no timer armed: once settled, no io thread and no watcher wakes.
TEST(Runtime, AnIdleRuntimeWakesNoThread) {
  Runtime rt(2);
  block_on(rt, []() -> Task<void> { co_return; }());
  auto wakes = [] { return switches_of_threads_named("rt-io") + switches_of_threads_named("rt-watcher"); };
  bool quiet = false;
  for (int window = 0; window < 20 && !quiet; ++window) {
    const auto before = wakes();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    quiet = wakes() == before;
  }
  EXPECT_TRUE(quiet) << "the runtime's threads kept waking while it had nothing to do";
}

// The only io thread, and a task whose waits all complete at once: now and then it
// yields, so the handler queued behind it runs and stops it.
struct SpinningWait {
  const char* name;
  // One wait that completes at once.
  std::function<Task<void>(Runtime&)> make;
};
const SpinningWait at_once_waits[] = {
    {"receive_until with a deadline already past",
     [](Runtime& rt) -> Task<void> {
       auto inbox = Inbox<int>::unbounded(rt.executor());
       auto next = co_await receive_until(*inbox, Clock::now() - std::chrono::milliseconds(1));
       EXPECT_TRUE(next && !*next);
     }},
    {"receive with a message waiting",
     [](Runtime& rt) -> Task<void> {
       auto inbox = Inbox<int>::unbounded(rt.executor());
       inbox->try_send(1);
       EXPECT_EQ(co_await inbox->receive(), std::optional<int>(1));
     }},
    {"send to an inbox with room",
     [](Runtime& rt) -> Task<void> {
       auto inbox = Inbox<int>::unbounded(rt.executor());
       EXPECT_TRUE(co_await inbox->send(1));
     }},
    {"select with a message waiting",
     [](Runtime& rt) -> Task<void> {
       auto inbox = Inbox<int>::unbounded(rt.executor());
       inbox->try_send(1);
       Select select(*inbox);
       auto ev = co_await select.next(Clock::now());
       EXPECT_EQ(ev.index(), 1u);
     }},
    {"acquire with a permit free",
     [](Runtime& rt) -> Task<void> {
       Semaphore permits(rt.executor(), 1);
       auto permit = co_await permits.acquire();
       EXPECT_TRUE(permit && *permit);
     }},
};

TEST(Runtime, ATaskWhoseWaitsCompleteAtOnceLetsOthersRun) {
  for (const auto& c : at_once_waits) {
    SCOPED_TRACE(c.name);
    Runtime rt(1);
    auto got = block_on(rt, [](Runtime& rt, const SpinningWait& c) -> Task<bool> {
      auto other_ran = std::make_shared<std::atomic<bool>>(false);
      asio::post(rt.executor(), [other_ran] { other_ran->store(true); });
      const auto give_up = Clock::now() + std::chrono::seconds(5);
      while (!other_ran->load() && Clock::now() < give_up) co_await c.make(rt);
      co_return other_ran->load();
    }(rt, c));
    EXPECT_TRUE(got);
  }
}

}  // namespace
}  // namespace vantor::rt
