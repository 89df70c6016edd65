// Directory flushes that fall due together share one, and no caller returns on a
// flush that began before it asked. The first flush is held open on purpose while the
// others arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "transfer/dir_flush.hpp"

namespace vantor::testing {
namespace {

using transfer::fs::SharedFlush;

// A flush that holds its first call until released; every call after that fails with
// the errno given for it, or succeeds.
struct HeldFlush {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  std::vector<int> results;  // by call, 0 beyond its end
  SharedFlush shared{[this](const std::string&) {
    const int n = calls++;
    if (n == 0) {
      entered.set_value();
      released.wait();
    }
    return n < static_cast<int>(results.size()) ? results[n] : 0;
  }};
  // Waits until `n` callers are inside flush(), each with its ticket taken.
  void await_callers(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (shared.callers("d") < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(shared.callers("d"), n);
  }
};

struct Case {
  const char* name;
  std::vector<int> results;  // of the flush calls in order
  int first_gets, later_get;
  int calls;
};

const Case cases[] = {
    {"two callers behind a running flush share the next one", {}, 0, 0, 2},
    {"the running flush fails: only its own caller is told, the others flush again", {5}, 5, 0, 2},
    {"the shared flush fails too: one of them is told, the other flushes once more", {0, 5}, 0, -1, 3},
};

TEST(SharedFlush, CallersBehindARunningFlushShareTheNextOne) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldFlush h;
    h.results = c.results;
    auto first = std::async(std::launch::async, [&] { return h.shared.flush("d"); });
    h.entered.get_future().wait();
    auto b = std::async(std::launch::async, [&] { return h.shared.flush("d"); });
    auto d = std::async(std::launch::async, [&] { return h.shared.flush("d"); });
    h.await_callers(3);
    EXPECT_EQ(h.calls.load(), 1) << "a caller went by the flush that began before it asked";
    h.release.set_value();
    EXPECT_EQ(first.get(), c.first_gets);
    const int rb = b.get(), rd = d.get();
    if (c.later_get >= 0) {
      EXPECT_EQ(rb, c.later_get);
      EXPECT_EQ(rd, c.later_get);
    } else {
      EXPECT_EQ(rb + rd, 5) << "exactly one of them met the failure";
    }
    EXPECT_EQ(h.calls.load(), c.calls);
    EXPECT_EQ(h.shared.callers("d"), 0u);
  }
}

TEST(SharedFlush, CallsOneAfterAnotherEachFlush) {
  std::atomic<int> calls{0};
  SharedFlush shared{[&](const std::string&) { return ++calls, 0; }};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(shared.flush("d"), 0);
  EXPECT_EQ(shared.flush("e"), 0);
  EXPECT_EQ(calls.load(), 4);
}

}  // namespace
}  // namespace vantor::testing
