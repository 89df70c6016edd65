// The re-drive pass on the receiving side: rows at rest cost nothing, a row that waits
// on the sender asks with a growing gap, and a new session asks at once.
#include <gtest/gtest.h>

#include "receiver/receiver_fixture.hpp"

namespace vantor::testing {
namespace {

namespace rx = transfer::receiver;
using namespace std::chrono_literals;

// Every message the pass sends to the peer over `span`, looked at each second the way
// the maintenance task's passes would (the wall clock moving with it).
std::vector<std::pair<std::chrono::seconds, std::string>> asks_over(ReceiverFixture& f, std::chrono::seconds span,
                                                                    std::chrono::seconds from = 0s) {
  std::vector<std::pair<std::chrono::seconds, std::string>> out;
  for (auto t = from; t <= from + span; t += 1s) {
    f.clock->now = 1'700'000'000'000 + std::chrono::milliseconds(t).count();
    auto fx = rx::redrive(f.rs, f.t0 + t, {f.peer});
    EXPECT_TRUE(fx) << fx.error().fmt();
    if (!fx) break;
    const auto s = sent_of(*fx);
    for (std::size_t i = 0; i < s.resumes_to_peer.size(); ++i) out.emplace_back(t, "RESUME");
    for (const auto& out_msg : fx->outbox)
      if (std::holds_alternative<ps::TransferStatus>(out_msg.message)) out.emplace_back(t, "STATUS");
  }
  return out;
}

struct RestCase {
  const char* name;
  std::function<void(ReceiverFixture&)> make;
};

// Rows that wait on a person (ours or the sender's), or on space here: however long the
// session stays up, the pass sends nothing for them and plans no next look.
TEST(Redrive, RowsAtRestAreNeverAskedAbout) {
  const StreamKey s{1, 1};
  const RestCase cases[] = {
      {"an offer waiting for our person", [](ReceiverFixture&) {}},
      {"paused by our person",
       [](ReceiverFixture& f) {
         ASSERT_TRUE(rx::accept(f.rs, f.peer, id16(1), (f.dir.path / "received").string()));
         ASSERT_TRUE(rx::pause(f.rs, f.peer, id16(1)));
       }},
      {"paused by the sender's person",
       [](ReceiverFixture& f) {
         ASSERT_TRUE(rx::accept(f.rs, f.peer, id16(1), (f.dir.path / "received").string()));
         ASSERT_TRUE(rx::on_sender_pause(f.rs, f.peer, std::nullopt, id16(1)));
       }},
      {"paused for space",
       [](ReceiverFixture& f) {
         ASSERT_TRUE(rx::accept(f.rs, f.peer, id16(1), (f.dir.path / "received").string()));
         f.exec("UPDATE incoming_transfers SET receiver_paused = 1, receiver_pause_reason = 'space'");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverFixture f;
    f.rs.streams.insert(s.session_id, transfer::PeerLimits{});
    f.offer(s, ReceiverFixture::offer_of(1, bytes_of(10'000)));
    c.make(f);
    EXPECT_TRUE(asks_over(f, 30min).empty());
    EXPECT_EQ(f.rs.redrive_due, Instant::max()) << "a timer is kept for a row at rest";
  }
}

// Accepted here, its RESUME lost: asked again once what changed it had time to arrive,
// then after 10 s, the gap doubling up to ten minutes. A new session asks at once and
// starts the gaps afresh.
TEST(Redrive, ARowWaitingOnTheSenderAsksLessOftenAndAtOnceOnANewSession) {
  ReceiverFixture f;
  const StreamKey s{1, 1};
  f.rs.streams.insert(s.session_id, transfer::PeerLimits{});
  f.offer(s, ReceiverFixture::offer_of(1, bytes_of(10'000)));
  ASSERT_TRUE(rx::accept(f.rs, f.peer, id16(1), (f.dir.path / "received").string()));
  const auto asks = asks_over(f, 41min);
  std::vector<std::chrono::seconds> at;
  for (const auto& [t, what] : asks) {
    EXPECT_EQ(what, "RESUME");
    at.push_back(t);
  }
  const std::vector<std::chrono::seconds> want = {5s,   15s,  35s,  75s,  155s, 315s,
                                                  635s, 1235s, 1835s, 2435s};
  EXPECT_EQ(at, want);
  EXPECT_EQ(f.rs.redrive_due, f.t0 + 2435s + 10min) << "the next ask is not planned";

  auto back = rx::redrive(f.rs, f.t0 + 2500s, {f.peer}, {f.peer});
  ASSERT_TRUE(back);
  EXPECT_EQ(sent_of(*back).resumes_to_peer.size(), 1u) << "a new session does not ask at once";
  auto soon = rx::redrive(f.rs, f.t0 + 2509s, {f.peer});
  ASSERT_TRUE(soon);
  EXPECT_TRUE(sent_of(*soon).resumes_to_peer.empty());
  auto next = rx::redrive(f.rs, f.t0 + 2510s, {f.peer});
  ASSERT_TRUE(next);
  EXPECT_EQ(sent_of(*next).resumes_to_peer.size(), 1u) << "the gaps did not start afresh";
}

// An end made here while state.db refused its record (a stream failed, an offer answered
// with a storage failure) told the sender on that stream, whose session went before the
// pass wrote the end: the pass tells it again on the peer's session.
TEST(Redrive, AnEndWrittenAfterARefusedRecordIsToldAgain) {
  struct Case {
    const char* name;
    std::function<void(ReceiverFixture&, const StreamKey&)> end;
  };
  const Case cases[] = {
      {"its stream failed here",
       [](ReceiverFixture& f, const StreamKey& s) { (void)rx::fail_stream(f.rs, s, id16(1)); }},
      {"an offer of it met the refused write",
       [](ReceiverFixture& f, const StreamKey&) {
         const StreamKey again{2, 1};
         f.rs.streams.insert(again.session_id, transfer::PeerLimits{});
         EXPECT_FALSE(rx::on_offer(f.rs, f.t0, f.peer, again, ReceiverFixture::offer_of(1, bytes_of(10'000))));
         ASSERT_TRUE(rx::detach_session(f.rs, again.session_id));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverFixture f;
    f.set_mode("auto");
    const StreamKey s{1, 1};
    f.rs.streams.insert(s.session_id, transfer::PeerLimits{});
    f.offer(s, ReceiverFixture::offer_of(1, bytes_of(10'000)));
    f.exec("PRAGMA query_only = ON");
    c.end(f, s);
    f.exec("PRAGMA query_only = OFF");
    ASSERT_TRUE(rx::detach_session(f.rs, s.session_id));
    ASSERT_NE(f.row(1).state, IncomingState::failed);

    auto fx = rx::redrive(f.rs, f.t0, {f.peer});
    ASSERT_TRUE(fx) << fx.error().fmt();
    EXPECT_EQ(f.row(1).state, IncomingState::failed);
    EXPECT_EQ(sent_of(*fx).peer_cancels, std::vector<std::uint32_t>{302});
  }
}

// A pass that has looked is stale again as soon as a row is written, so the maintenance
// task looks before it sleeps.
TEST(Redrive, AWriteAfterThePassMakesItStale) {
  ReceiverFixture f;
  const StreamKey s{1, 1};
  f.rs.streams.insert(s.session_id, transfer::PeerLimits{});
  EXPECT_TRUE(rx::redrive_stale(f.rs)) << "a pass that never ran counts as done";
  ASSERT_TRUE(rx::redrive(f.rs, f.t0, {f.peer}));
  EXPECT_FALSE(rx::redrive_stale(f.rs));
  f.offer(s, ReceiverFixture::offer_of(1, bytes_of(10'000)));
  EXPECT_TRUE(rx::redrive_stale(f.rs)) << "a new row went unseen";
}

}  // namespace
}  // namespace vantor::testing
