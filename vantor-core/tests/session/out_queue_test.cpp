// The I/O task's outbound queues: DATA budget, admission replies and stream order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/out_queue.hpp"

namespace vantor::session::channel {
namespace {

constexpr std::uint64_t MiB = 1 << 20;

struct Replies {
  std::vector<std::pair<int, std::uint8_t>> got;
  DataReply make(int tag) {
    return [this, tag](std::uint8_t v) { got.emplace_back(tag, v); };
  }
};

Bytes frame(std::size_t n, std::uint8_t tag) { return Bytes(n, tag); }

TEST(OutQueue, ClosingFrameDropsItsStreamsDataAndGoesFirst) {
  OutQueue q;
  Replies r;
  // Fill the budget with stream 3, then 3 MiB of stream 5 waits.
  q.push_data(frame(OutQueue::BUDGET, 3), 3, r.make(0));
  for (int i = 1; i <= 3; ++i) q.push_data(frame(MiB, 5), 5, r.make(i));
  EXPECT_EQ(q.pending_count(), 3u);
  EXPECT_EQ(r.got.size(), 1u);
  q.push_control(frame(20, 0xCC), 5, true);
  // The dropped DATA was answered 255; nothing of stream 5 is left.
  EXPECT_EQ(r.got.size(), 4u);
  for (std::size_t i = 1; i < r.got.size(); ++i) EXPECT_EQ(r.got[i].second, 255);
  EXPECT_EQ(q.pending_count(), 0u);
  auto first = q.next(true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frame.front(), 0xCC);
  EXPECT_EQ(q.admitted(), OutQueue::BUDGET);
}

TEST(OutQueue, ClosingFrameShrinksAdmittedTotal) {
  OutQueue q;
  q.push_data(frame(1000, 5), 5, nullptr);
  q.push_data(frame(500, 7), 7, nullptr);
  EXPECT_EQ(q.admitted(), 1500u);
  q.push_control(frame(10, 0xCC), 5, true);
  EXPECT_EQ(q.admitted(), 500u);
}

TEST(OutQueue, FrameWithoutFlagWaitsBehindItsStreamsData) {
  OutQueue q;
  q.push_data(frame(OutQueue::BUDGET, 3), 3, nullptr);
  q.push_data(frame(100, 5), 5, nullptr);  // pending
  q.push_control(frame(10, 0xF1), 5, false);
  q.push_control(frame(10, 0xAA), 0, false);
  auto a = q.next(true);
  EXPECT_EQ(a->frame.front(), 0xAA);  // stream 0 goes first
  auto b = q.next(true);
  EXPECT_EQ(b->frame.front(), 3);
  EXPECT_FALSE(q.next(true));  // stream 5's DATA still waits for budget
  q.written(OutQueue::BUDGET);
  EXPECT_EQ(q.next(true)->frame.front(), 5);
  EXPECT_EQ(q.next(true)->frame.front(), 0xF1);
}

TEST(OutQueue, BudgetHoldsReplyUntilWritten) {
  OutQueue q;
  Replies r;
  q.push_data(frame(OutQueue::BUDGET, 1), 1, r.make(1));
  q.push_data(frame(10, 1), 1, r.make(2));
  ASSERT_EQ(r.got.size(), 1u);
  q.written(9);
  EXPECT_EQ(r.got.size(), 1u);
  q.written(1);
  ASSERT_EQ(r.got.size(), 2u);
  EXPECT_EQ(r.got[1], (std::pair<int, std::uint8_t>{2, 255}));
}

TEST(OutQueue, OversizedFrameAdmittedWhenNothingElseIs) {
  OutQueue q;
  Replies r;
  q.push_data(frame(9000000, 1), 1, r.make(1));
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(q.admitted(), 9000000u);
}

TEST(OutQueue, EndingAnswersWaitingData) {
  Replies r;
  {
    OutQueue q;
    q.push_data(frame(OutQueue::BUDGET, 1), 1, r.make(1));
    q.push_data(frame(10, 1), 1, r.make(2));
  }
  ASSERT_EQ(r.got.size(), 2u);
  EXPECT_EQ(r.got[1], (std::pair<int, std::uint8_t>{2, 14}));
}

// What next(true) hands out, as the first byte of each frame, until it has nothing.
std::string drain(OutQueue& q) {
  std::string order;
  while (auto e = q.next(true)) {
    order.push_back(static_cast<char>(e->frame.front()));
    if (e->size) q.written(e->size);
  }
  return order;
}

TEST(OutQueue, AdmittedStreamsTakeTurns) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, char>> data;  // (stream, tag) in push order
    std::vector<std::pair<std::uint32_t, char>> ends;  // frames without DATA after it
    const char* want;
  };
  const Case cases[] = {
      {"one stream keeps its order", {{3, 'a'}, {3, 'b'}, {3, 'c'}}, {}, "abc"},
      // A large transfer queued first does not hold a later small one back.
      {"two streams alternate", {{3, 'a'}, {3, 'b'}, {3, 'c'}, {5, 'x'}}, {}, "axbc"},
      {"three streams in turn", {{3, 'a'}, {3, 'b'}, {5, 'x'}, {5, 'y'}, {7, 'p'}}, {}, "axpby"},
      // A stream's end follows its last DATA at once and keeps behind it.
      {"an end follows its stream's data", {{3, 'a'}, {3, 'b'}, {5, 'x'}}, {{5, 'F'}}, "axFb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutQueue q;
    for (auto [sid, tag] : c.data) q.push_data(frame(1000, static_cast<std::uint8_t>(tag)), sid, nullptr);
    for (auto [sid, tag] : c.ends) q.push_control(frame(10, static_cast<std::uint8_t>(tag)), sid, false);
    EXPECT_EQ(drain(q), c.want);
  }
}

TEST(OutQueue, NextDataSizeIsTheFrameWhoseTurnItIs) {
  OutQueue q;
  EXPECT_EQ(q.next_data_size(), 0u);
  q.push_data(frame(1000, 'a'), 3, nullptr);
  q.push_data(frame(1000, 'b'), 3, nullptr);
  q.push_data(frame(200, 'x'), 5, nullptr);
  EXPECT_EQ(q.next_data_size(), 1000u);
  ASSERT_EQ(q.next(true)->frame.front(), 'a');
  EXPECT_EQ(q.next_data_size(), 200u);
}

TEST(OutQueue, SmallerBudgetAdmitsLessAndGrowingItAdmitsTheRest) {
  OutQueue q;
  Replies r;
  q.set_budget(1);  // raised to the floor
  EXPECT_EQ(q.budget(), OutQueue::MIN_BUDGET);
  for (int i = 0; i < 4; ++i) q.push_data(frame(OutQueue::MIN_BUDGET / 2, 1), 1, r.make(i));
  EXPECT_EQ(r.got.size(), 2u);
  EXPECT_EQ(q.admitted(), OutQueue::MIN_BUDGET);
  q.set_budget(OutQueue::MIN_BUDGET * 2);
  EXPECT_EQ(r.got.size(), 4u);
  q.set_budget(OutQueue::BUDGET * 2);  // capped
  EXPECT_EQ(q.budget(), OutQueue::BUDGET);
}

}  // namespace
}  // namespace vantor::session::channel
