#include "rt/oneshot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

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

}  // namespace
}  // namespace vantor::rt
