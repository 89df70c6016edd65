// The re-drive pass on the sending side, and the receiver's RESUME said again: rows at
// rest cost nothing, and a repeated word does not undo the peer's offer back-off.
#include <gtest/gtest.h>

#include "protocol/error_code.hpp"
#include "sender_fixture.hpp"

namespace vantor::transfer::sender::testing {
namespace {

std::size_t offers_and_messages(const Effects& fx) { return fx.outbox.size() + fx.stream_offers.size(); }

// Offered and answered "waiting for the person" on streams 1, 3, 5...: rows in pending_accept.
std::vector<TransferId> waiting_offers(SenderFixture& f, int n) {
  std::vector<TransferId> ids;
  for (int i = 0; i < n; ++i) ids.push_back(f.queued(f.a, f.source("w" + std::to_string(i) + ".bin", 5000)));
  Effects fx;
  EXPECT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
  for (int i = 0; i < n; ++i) {
    const StreamKey key{1, static_cast<std::uint32_t>(2 * i + 1)};
    f.bind(ids[i], key);
    EXPECT_TRUE(on_answer(f.s, f.t0, f.a, key, f.accept(ids[i], std::nullopt)));
    EXPECT_EQ(f.row(ids[i]).state, OutgoingState::pending_accept);
  }
  return ids;
}

// Waiting for the receiver's person, paused by ours, paused by the receiver's: over half
// an hour of passes nothing is sent for them and no next look is planned.
TEST(Redrive, RowsAtRestAreNeverAskedAbout) {
  SenderFixture f;
  f.connect(f.a, 1);
  const auto ids = waiting_offers(f, 3);
  ASSERT_TRUE(pause(f.s, f.a, ids[1]));
  ASSERT_TRUE(on_receiver_pause(f.s, f.a, std::nullopt, ids[2]));
  ASSERT_TRUE(f.row(ids[1]).sender_paused);
  ASSERT_TRUE(f.row(ids[2]).receiver_paused);
  std::size_t sent = 0;
  for (auto t = 0s; t <= 30min; t += 3s) {
    auto fx = redrive(f.s, f.t0 + t);
    ASSERT_TRUE(fx) << fx.error().fmt();
    sent += offers_and_messages(*fx);
  }
  EXPECT_EQ(sent, 0u) << "rows at rest were asked about or offered again";
  EXPECT_EQ(f.s.redrive_due, Instant::max()) << "a timer is kept for rows at rest";
  EXPECT_FALSE(redrive_stale(f.s));
  // A new session is a change: the pass must look again.
  f.connect(f.a, 2);
  EXPECT_TRUE(redrive_stale(f.s));
}

struct ResumeCase {
  const char* name;
  bool paused_here;  // the RESUME is about a row our person paused; else about one cut off
};

// A transfer refused for the receiver's limits backs the peer off. The receiver saying
// RESUME again about another row, one it already waits on, must not end that back-off
// (which offered the refused transfer again every few seconds); a row our person paused
// is answered with our PAUSE.
TEST(Redrive, ARepeatedResumeDoesNotEndTheBackOffOfARefusedOffer) {
  const ResumeCase cases[] = {{"paused by our person", true}, {"cut off, offered again", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderFixture f;
    f.connect(f.a, 1, 1048576, 1);  // one slot
    const auto other = waiting_offers(f, 1)[0];
    if (c.paused_here) ASSERT_TRUE(pause(f.s, f.a, other));
    const auto refused = f.queued(f.a, f.source("q.bin", 5000));  // offered as it is hashed
    ASSERT_TRUE(f.s.in_flight.contains(refused));
    f.bind(refused, StreamKey{1, 5});
    ps::TransferCancel quota{refused, protocol::ErrorCode::QuotaExceeded, std::nullopt};
    ASSERT_TRUE(on_peer_cancel(f.s, f.t0, f.a, StreamKey{1, 5}, quota));
    ASSERT_EQ(f.row(refused).state, OutgoingState::queued);
    const auto retry = f.s.peer_backoff.find(f.a)->retry_at;
    ASSERT_TRUE(retry);
    if (!c.paused_here) {
      auto row = f.row(other);
      row.state = OutgoingState::paused;  // its stream cut, to be offered again
      ASSERT_TRUE(save(f.s, row));
    }

    for (auto t = 1s; t < 60s; t += 4s) {
      auto again = on_receiver_resume(f.s, f.t0 + t, f.a, other);
      ASSERT_TRUE(again) << again.error().fmt();
      for (const auto& o : again->stream_offers)
        EXPECT_NE(o.transfer_id, refused) << "offered again before its back-off ended";
      const bool paused_back =
          !again->outbox.empty() && std::holds_alternative<ps::TransferPause>(again->outbox[0].message);
      EXPECT_EQ(paused_back, c.paused_here);
    }
    EXPECT_EQ(f.s.peer_backoff.find(f.a)->retry_at, retry) << "the back-off was reset";
    EXPECT_EQ(f.row(refused).state, OutgoingState::queued);
  }
}

// An entry whose stream went silent: asked once it is stalled, then after 10 s, then 20 s.
TEST(Redrive, ASilentStreamIsAskedAboutLessOften) {
  SenderFixture f;
  const auto id = f.queued(f.a, f.source("v.bin", 65504));
  f.connect(f.a, 1, 65536);
  Effects fx;
  ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
  f.bind(id, StreamKey{1, 1});
  ASSERT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 1}, f.accept(id, 65504)));
  std::vector<std::chrono::seconds> at;
  for (auto t = 0s; t <= 75s; t += 1s) {
    auto got = redrive(f.s, f.t0 + t);
    ASSERT_TRUE(got);
    for (const auto& out : got->outbox)
      if (std::holds_alternative<ps::TransferStatus>(out.message)) at.push_back(t);
  }
  EXPECT_EQ(at, (std::vector<std::chrono::seconds>{30s, 40s, 60s}));
}

}  // namespace
}  // namespace vantor::transfer::sender::testing
