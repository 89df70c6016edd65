#include <gtest/gtest.h>

#include <array>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/channel.hpp"
#include "rt/semaphore.hpp"
#include "rt/watch.hpp"

namespace vantor::rt {
namespace {
namespace asio = boost::asio;

Task<void> yield(Executor strand) { co_await asio::post(strand, asio::use_awaitable); }

TEST(Watch, EveryPublishWakesEveryReaderEvenWithTheSameValue) {
  Runtime rt(2);
  auto strand = rt.make_strand();
  auto [tx, rx] = watch<int>(rt.executor(), 0);
  auto rx2 = rx;
  auto seen = Inbox<int>::unbounded(rt.executor());
  for (auto* r : {&rx, &rx2}) {
    asio::co_spawn(strand, [](WatchReceiver<int> r, std::shared_ptr<Inbox<int>> seen) -> Task<void> {
      for (;;) {
        const bool more = co_await r.changed();  // named: GCC 12 miscompiles it in a condition
        if (!more) break;
        seen->try_send(r.get());
      }
      seen->try_send(-1);  // the writer is gone
    }(*r, seen), rt.supervised("reader"));
  }
  // Each reader reports a publish before the next one: a yield of the strand does not
  // prove that, since a wake-up reaches the strand through the executor.
  std::vector<int> got;
  auto take_two = [&] {
    for (int i = 0; i < 2; ++i) got.push_back(*block_on(rt, seen->receive()));
  };
  tx.set(5);
  take_two();
  tx.set(5);
  take_two();
  { auto gone = std::move(tx); }
  take_two();
  EXPECT_EQ(got, (std::vector<int>{5, 5, 5, 5, -1, -1}));
  EXPECT_EQ(rx.get(), 5);  // the last value stays readable
  EXPECT_TRUE(rx.writer_gone());
}

TEST(Watch, ReaderSeesOnlyPublishesAfterItsSubscription) {
  Runtime rt(2);
  WatchSender<std::string> tx(rt.executor(), "a");
  tx.set("b");
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.get(), "b");
  tx.set("c");
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(block_on(rt, rx.changed()));
  EXPECT_FALSE(rx.has_changed());
  tx.set("d");
  tx.close();
  EXPECT_TRUE(block_on(rt, rx.changed()));  // a publish before the close is still reported
  EXPECT_FALSE(block_on(rt, rx.changed()));
  tx.set("e");
  EXPECT_EQ(rx.get(), "d");
}

// A wait that outlives the reader it was started from: a reader taken by value into
// a task launched from another task, or a temporary copy, may be gone before the
// publish. The wait still reads the watched value, and each copy keeps its own mark.
TEST(Watch, WaitOutlivesTheReaderItCameFrom) {
  Runtime rt(2);
  WatchSender<std::string> tx(rt.executor(), "first");
  auto rx = tx.subscribe();
  auto copy = std::make_unique<WatchReceiver<std::string>>(rx);
  auto wait = copy->changed();
  copy.reset();
  // The freed reader's memory, taken and scribbled over: the wait must not read it.
  auto filler = std::make_unique<std::array<unsigned char, sizeof(WatchReceiver<std::string>)>>();
  filler->fill(0xff);
  const std::string published(100, 'x');
  tx.set(published);
  EXPECT_TRUE(block_on(rt, std::move(wait)));
  EXPECT_TRUE(rx.has_changed());  // the copy's wait marked only the copy

  // Launched from inside a task, with the reader by value; the launcher ends first.
  auto seen = Inbox<std::string>::unbounded(rt.executor());
  auto launcher = [](WatchReceiver<std::string> r, std::shared_ptr<Inbox<std::string>> seen) -> Task<void> {
    const Executor ex = co_await asio::this_coro::executor;
    auto reader = [](WatchReceiver<std::string> r, std::shared_ptr<Inbox<std::string>> seen) -> Task<void> {
      const bool more = co_await r.changed();
      seen->try_send(more ? r.get() : "writer gone");
    };
    asio::co_spawn(ex, reader(std::move(r), seen), asio::detached);
  };
  block_on(rt, launcher(tx.subscribe(), seen));
  tx.set("second " + published);
  auto got = block_on(rt, seen->receive());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "second " + published);
}

// Waiters are served in arrival order, and a returned permit goes to the longest
// waiter, not to whoever asks next.
TEST(Semaphore, ServesWaitersFirstComeFirstServed) {
  Runtime rt(4);
  auto strand = rt.make_strand();
  Semaphore sem(rt.executor(), 1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_EQ(sem.available(), 0u);
  auto order = Inbox<int>::unbounded(rt.executor());
  auto parked = Inbox<Permit>::unbounded(rt.executor());  // acquirers hand their permits here
  for (int who = 0; who < 3; ++who) {
    asio::co_spawn(strand, [](Semaphore sem, int who, std::shared_ptr<Inbox<int>> order,
                              std::shared_ptr<Inbox<Permit>> parked) -> Task<void> {
      auto permit = co_await sem.acquire();
      if (!permit) co_return;
      order->try_send(int{who});
      parked->try_send(std::move(*permit));
    }(sem, who, order, parked), rt.supervised("acquirer"));
    block_on(rt, yield(strand));  // it is queued before the next one starts
  }
  held.reset();
  EXPECT_FALSE(sem.try_acquire());
  for (int want = 0; want < 3; ++want) {
    EXPECT_EQ(block_on(rt, order->receive()), std::optional<int>(want));
    EXPECT_FALSE(sem.try_acquire());
    auto p = block_on(rt, parked->receive());
    ASSERT_TRUE(p);
    p->release();
  }
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquires) {
  Runtime rt(2);
  auto strand = rt.make_strand();
  Semaphore sem(rt.executor(), 1);
  auto held = sem.try_acquire();
  auto result = Inbox<bool>::unbounded(rt.executor());
  asio::co_spawn(strand, [](Semaphore sem, std::shared_ptr<Inbox<bool>> result) -> Task<void> {
    auto p = co_await sem.acquire();
    result->try_send(p.has_value());
  }(sem, result), rt.supervised("acquirer"));
  block_on(rt, yield(strand));
  sem.close();
  EXPECT_EQ(block_on(rt, result->receive()), std::optional<bool>(false));
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_EQ(block_on(rt, sem.acquire()), std::nullopt);
  held.reset();  // returning a permit after the close is harmless
  EXPECT_EQ(sem.available(), 0u);
}

TEST(Semaphore, PermitTravelsAndReturnsOnce) {
  Runtime rt(2);
  Semaphore sem(rt.executor(), 2);
  auto a = sem.try_acquire();
  ASSERT_TRUE(a);
  Permit moved = std::move(*a);
  a.reset();  // the moved-from permit returns nothing
  EXPECT_EQ(sem.available(), 1u);
  moved.release();
  moved.release();
  EXPECT_EQ(sem.available(), 2u);
}

}  // namespace
}  // namespace vantor::rt
