#include "rt/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "rt/oneshot.hpp"

namespace vantor::rt {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// A message sent as the receiver's deadline passes must arrive exactly once: the
// receiver and the sender run on different strands of a multi-threaded runtime, with
// deadlines a few microseconds away, so arrivals and expiries keep crossing.
TEST(ReceiveUntil, NeverLosesOrDuplicatesAMessageAtTheDeadline) {
  Runtime rt(4);
  constexpr int COUNT = 20000;
  auto inbox = Inbox<int>::bounded(rt.executor(), 1);
  auto [done_reply, done] = oneshot<bool>(rt.executor());

  asio::co_spawn(rt.make_strand(), [](std::shared_ptr<Inbox<int>> inbox, Reply<bool> done) -> Task<void> {
    bool all_sent = true;
    for (int i = 0; i < COUNT; ++i) all_sent = co_await inbox->send(i) && all_sent;
    all_sent = co_await inbox->send(-1) && all_sent;
    done.send(all_sent);
  }(inbox, std::move(done_reply)), rt.supervised("sender"));

  auto result = block_on(rt, [](std::shared_ptr<Inbox<int>> inbox, Executor strand) -> Task<std::pair<int, int>> {
    co_await asio::post(strand, asio::use_awaitable);  // continue on a strand, like a task
    int expected = 0;
    int timeouts = 0;
    for (;;) {
      auto deadline = Clock::now() + std::chrono::microseconds(expected % 7);
      auto next = co_await receive_until(*inbox, deadline);
      if (!next) break;
      if (!*next) {
        ++timeouts;
        continue;
      }
      if (**next == -1) break;
      if (**next != expected) break;  // lost or duplicated
      ++expected;
    }
    co_return std::pair{expected, timeouts};
  }(inbox, rt.make_strand()));
  EXPECT_EQ(result.first, COUNT);
  auto sent = block_on(rt, done.get());
  EXPECT_EQ(sent, std::optional<bool>(true));
  RecordProperty("timeouts", result.second);
}

struct DeadlineCase {
  const char* name;
  bool message_waiting;
  bool shut;
  bool deadline_passed;  // else no deadline
  std::optional<std::optional<int>> want;
};

TEST(ReceiveUntil, AnswersByState) {
  const DeadlineCase cases[] = {
      {"message and a passed deadline: the message wins", true, false, true, std::optional<int>(7)},
      {"no message and a passed deadline", false, false, true, std::optional<int>()},
      {"shut, with a deadline", false, true, true, std::nullopt},
      {"shut, with no deadline", false, true, false, std::nullopt},
      {"message and no deadline", true, false, false, std::optional<int>(7)},
      {"buffered message, then shut: discarded", true, true, true, std::nullopt},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inbox<int> inbox(rt.executor(), Inbox<int>::UNBOUNDED);
    if (c.message_waiting) {
      ASSERT_TRUE(inbox.try_send(7));
    }
    if (c.shut) inbox.shut();
    auto deadline = c.deadline_passed ? Clock::now() - 1s : Clock::time_point::max();
    EXPECT_EQ(block_on(rt, receive_until(inbox, deadline)), c.want);
  }
}

TEST(ReceiveUntil, WakesAtAFutureDeadline) {
  Runtime rt(2);
  Inbox<int> inbox(rt.executor(), 4);
  const auto deadline = Clock::now() + 2ms;
  auto got = block_on(rt, receive_until(inbox, deadline));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_GE(Clock::now(), deadline);
  ASSERT_TRUE(inbox.try_send(1));  // the cancelled receive left the inbox usable
  EXPECT_EQ(block_on(rt, inbox.receive()), std::optional<int>(1));
}

// A sender waiting on a full inbox must learn that its message was not delivered.
TEST(Inbox, ShutFailsASenderWaitingOnAFullInbox) {
  Runtime rt(2);
  auto strand = rt.make_strand();
  auto inbox = Inbox<int>::bounded(rt.executor(), 1);
  ASSERT_TRUE(inbox->try_send(1));
  int two = 2;
  EXPECT_FALSE(inbox->try_send(std::move(two)));
  EXPECT_EQ(two, 2);  // a refused try_send leaves the message with the caller

  auto sent = block_on(rt, [](std::shared_ptr<Inbox<int>> inbox, Executor strand) -> Task<std::optional<bool>> {
    co_await asio::post(strand, asio::use_awaitable);
    auto [reply, answer] = oneshot<bool>(strand);
    asio::co_spawn(strand, [](std::shared_ptr<Inbox<int>> inbox, Reply<bool> reply) -> Task<void> {
      reply.send(co_await inbox->send(2));
    }(inbox, std::move(reply)), asio::detached);
    co_await asio::post(strand, asio::use_awaitable);  // the sender is now waiting
    inbox->shut();
    co_return co_await answer.get();
  }(inbox, strand));
  EXPECT_EQ(sent, std::optional<bool>(false));
  EXPECT_EQ(inbox->try_receive(), std::nullopt);
  EXPECT_FALSE(block_on(rt, inbox->send(3)));
  EXPECT_EQ(block_on(rt, inbox->receive()), std::nullopt);
}

TEST(Inbox, KeepsOrderAcrossBoundedWaits) {
  Runtime rt(4);
  auto inbox = Inbox<int>::bounded(rt.executor(), 2);
  asio::co_spawn(rt.make_strand(), [](std::shared_ptr<Inbox<int>> inbox) -> Task<void> {
    for (int i = 0; i < 1000; ++i) co_await inbox->send(i);
  }(inbox), rt.supervised("sender"));
  auto in_order = block_on(rt, [](std::shared_ptr<Inbox<int>> inbox) -> Task<bool> {
    for (int i = 0; i < 1000; ++i) {
      auto got = co_await inbox->receive();
      if (got != i) co_return false;
    }
    co_return true;
  }(inbox));
  EXPECT_TRUE(in_order);
}

// Two sends begun in turn, the first on a task whose waits have completed at once often
// enough that it is due to yield: whichever of its waits that falls on, the message
// whose send began first comes first.
TEST(Inbox, KeepsTheOrderSendsBeganWhenTheFirstSenderYields) {
  Runtime rt(1);  // one thread: the second sender runs exactly when the first yields
  for (int at_once_before = 0; at_once_before < 40; ++at_once_before) {
    SCOPED_TRACE(at_once_before);
    auto inbox = Inbox<int>::unbounded(rt.executor());
    auto second_began = std::make_shared<bool>(false);
    const bool second_first = block_on(rt, [](Runtime& rt, std::shared_ptr<Inbox<int>> inbox,
                                              std::shared_ptr<bool> second_began, int at_once_before) -> Task<bool> {
      // Queued now, so it begins its send as soon as this task lets it run.
      asio::post(rt.executor(), [&rt, inbox, second_began] {
        asio::co_spawn(rt.executor(), [](std::shared_ptr<Inbox<int>> inbox, std::shared_ptr<bool> began) -> Task<void> {
          *began = true;
          co_await inbox->send(2);
        }(inbox, second_began), rt.supervised("second sender"));
      });
      auto other = Inbox<int>::unbounded(rt.executor());
      for (int i = 0; i < at_once_before; ++i) co_await other->send(i);
      const bool second_first = *second_began;  // a send above yielded and let it run
      co_await inbox->send(1);
      co_return second_first;
    }(rt, inbox, second_began, at_once_before));
    const int first = second_first ? 2 : 1;
    EXPECT_EQ(block_on(rt, inbox->receive()), std::optional<int>(first));
    EXPECT_EQ(block_on(rt, inbox->receive()), std::optional<int>(3 - first));
  }
}

// The last sender going away ends the stream only after what it sent.
TEST(Channel, LastSenderGoneDrainsThenEnds) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>(rt.executor(), 4);
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx2.try_send(2));
  { auto gone = std::move(tx); }
  EXPECT_TRUE(tx2.try_send(3));  // a copy still holds it open
  { auto gone = std::move(tx2); }
  EXPECT_EQ(block_on(rt, rx.receive()), std::optional<int>(1));
  EXPECT_EQ(block_on(rt, receive_until(rx.inbox(), Clock::now() + 1s)), std::optional<std::optional<int>>(2));
  EXPECT_EQ(block_on(rt, rx.receive()), std::optional<int>(3));
  EXPECT_EQ(block_on(rt, rx.receive()), std::nullopt);
  EXPECT_EQ(block_on(rt, receive_until(rx.inbox(), Clock::now() + 1s)), std::nullopt);
}

TEST(Channel, ReceiverGoneFailsSenders) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>(rt.executor(), 4);
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.try_send(2));
  EXPECT_FALSE(block_on(rt, tx.send(3)));
  EXPECT_EQ(tx.inbox().size(), 0u);  // what was buffered is dropped
}

}  // namespace
}  // namespace vantor::rt
