#include "rt/oneshot.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "rt/on_strand.hpp"

namespace vantor::rt {
namespace {
namespace asio = boost::asio;

TEST(Oneshot, DeliversTheAnswer) {
  Runtime rt(2);
  auto [reply, answer] = oneshot<std::string>(rt.executor());
  asio::co_spawn(rt.make_strand(), [](Reply<std::string> r) -> Task<void> {
    r.send("done");
    co_return;
  }(std::move(reply)), rt.supervised("answerer"));
  EXPECT_EQ(block_on(rt, answer.get()), std::optional<std::string>("done"));
}

// Nobody may wait forever on a request that its handler dropped.
TEST(Oneshot, ReplyDroppedUnansweredGivesEmpty) {
  Runtime rt(2);
  auto [reply, answer] = oneshot<int>(rt.executor());
  auto waiting = [](Answer<int> a) -> Task<std::optional<int>> { co_return co_await a.get(); };
  auto got = std::async(std::launch::async, [&] { return block_on(rt, waiting(std::move(answer))); });
  { auto dropped = std::move(reply); }
  EXPECT_EQ(got.get(), std::nullopt);
}

TEST(Oneshot, SendFailsOnceTheAnswerIsGone) {
  Runtime rt(2);
  auto [reply, answer] = oneshot<int>(rt.executor());
  EXPECT_TRUE(reply.is_open());
  { auto dropped = std::move(answer); }
  EXPECT_FALSE(reply.is_open());
  EXPECT_FALSE(reply.send(1));
}

TEST(Oneshot, AnswersOnlyOnce) {
  Runtime rt(2);
  auto [reply, answer] = oneshot<int>(rt.executor());
  EXPECT_TRUE(reply.send(1));
  EXPECT_FALSE(reply.send(2));
  EXPECT_EQ(block_on(rt, answer.get()), std::optional<int>(1));
  EXPECT_EQ(block_on(rt, answer.get()), std::nullopt);
}

// An answer racing a timer with `||`, awaited from the plain multi-threaded executor
// through on_strand while another thread answers: whichever wins, the answer is
// never lost (a lost race leaves it for the next get). Run under ThreadSanitizer this
// also checks that the race's cancellation stays on one strand.
TEST(Oneshot, RaceOnAStrandKeepsTheAnswer) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(4);
  constexpr int ROUNDS = 500;
  for (int i = 0; i < ROUNDS; ++i) {
    auto [reply, answer] = oneshot<int>(rt.executor());
    std::thread answerer([r = std::move(reply), i]() mutable { r.send(i); });
    auto won = block_on(rt, [](Answer<int>& a) -> Task<std::optional<int>> {
      auto race = a.get() || sleep_for(std::chrono::microseconds(50));
      auto raced = co_await on_strand(std::move(race));
      if (raced.index() == 0) co_return std::get<0>(raced);
      co_return co_await a.get();  // the timer won: the answer is still there
    }(answer));
    answerer.join();
    EXPECT_EQ(won, std::optional<int>(i));
  }
}

}  // namespace
}  // namespace vantor::rt
