// The I/O task's outbound queues: DATA budget, admission replies and stream order.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantor::session::channel
