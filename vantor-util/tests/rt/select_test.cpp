#include "rt/select.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "rt/on_strand.hpp"
#include "rt/oneshot.hpp"

namespace vantor::rt {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Two inboxes that always have messages: each must get a fair share.
TEST(Select, DoesNotStarveABranch) {
  Runtime rt(2);
  Inbox<int> a(rt.executor(), Inbox<int>::UNBOUNDED);
  Inbox<std::string> b(rt.executor(), Inbox<std::string>::UNBOUNDED);
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(a.try_send(int{i}));
    ASSERT_TRUE(b.try_send(std::to_string(i)));
  }
  Select select(a, b);
  int from_a = 0, from_b = 0;
  for (int i = 0; i < 400; ++i) {
    auto ev = block_on(rt, select.next());
    if (ev.index() == 1) ++from_a;
    if (ev.index() == 2) ++from_b;
  }
  EXPECT_EQ(from_a + from_b, 400);
  EXPECT_GT(from_a, 100);  // 400 fair coin flips: below 100 is beyond any bad luck
  EXPECT_GT(from_b, 100);
}

// Two senders on their own strands, a receiver with deadlines microseconds away:
// every message arrives once, in order per inbox.
TEST(Select, NeverLosesAMessageAtTheDeadline) {
  Runtime rt(4);
  constexpr int COUNT = 5000;
  auto a = Inbox<int>::bounded(rt.executor(), 1);
  auto b = Inbox<int>::bounded(rt.executor(), 3);
  for (auto inbox : {a, b}) {
    asio::co_spawn(rt.make_strand(), [](std::shared_ptr<Inbox<int>> inbox) -> Task<void> {
      for (int i = 0; i < COUNT; ++i) co_await inbox->send(i);
    }(inbox), rt.supervised("sender"));
  }
  auto ok = block_on(rt, [](std::shared_ptr<Inbox<int>> a, std::shared_ptr<Inbox<int>> b,
                            Executor strand) -> Task<bool> {
    co_await asio::post(strand, asio::use_awaitable);
    Select select(*a, *b);
    int next_a = 0, next_b = 0;
    for (int pass = 0; next_a < COUNT || next_b < COUNT; ++pass) {
      auto ev = co_await select.next(Clock::now() + std::chrono::microseconds(pass % 5));
      if (ev.index() == 1) {
        if (std::get<1>(ev) != next_a++) co_return false;
      } else if (ev.index() == 2) {
        if (std::get<2>(ev) != next_b++) co_return false;
      }
    }
    co_return a->size() == 0 && b->size() == 0;
  }(a, b, rt.make_strand()));
  EXPECT_TRUE(ok);
}

TEST(Select, ReportsAShutInboxOnceThenLeavesItOut) {
  Runtime rt(2);
  Inbox<int> a(rt.executor(), 4);
  Inbox<int> b(rt.executor(), 4);
  Select select(a, b);
  a.shut();
  auto first = block_on(rt, select.next());
  ASSERT_EQ(first.index(), 1u);
  EXPECT_EQ(std::get<1>(first), std::nullopt);
  EXPECT_FALSE(select.enabled(0));
  ASSERT_TRUE(b.try_send(9));
  auto second = block_on(rt, select.next(Clock::now() - 1s));  // a message beats a passed deadline
  ASSERT_EQ(second.index(), 2u);
  EXPECT_EQ(std::get<2>(second), std::optional<int>(9));
  auto third = block_on(rt, select.next(Clock::now() + 1ms));
  EXPECT_EQ(third.index(), 0u);
}

// A receive that loses a race to a timer must leave the inbox as it was: the next
// message is still accepted without waiting and then received.
TEST(Inbox, ACancelledReceiveLeavesTheInboxWhole) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(2);
  for (std::size_t capacity : {std::size_t{1}, std::size_t{8}, Inbox<int>::UNBOUNDED}) {
    SCOPED_TRACE(capacity);
    Inbox<int> inbox(rt.executor(), capacity);
    auto raced = block_on(rt, [](Inbox<int>& inbox) -> Task<std::size_t> {
      auto race = inbox.receive() || sleep_for(1ms);
      auto r = co_await on_strand(std::move(race));
      co_return r.index();
    }(inbox));
    EXPECT_EQ(raced, 1u);
    EXPECT_TRUE(inbox.try_send(4));
    EXPECT_EQ(block_on(rt, inbox.receive()), std::optional<int>(4));
  }
}

}  // namespace
}  // namespace vantor::rt
