// Duplicate-session resolution with made-up times.
#include <gtest/gtest.h>

#include "session/peer_session_set.hpp"

namespace vantor::session::hub {
namespace {

using namespace std::chrono_literals;
const Instant T0 = Instant{} + 1000s;

// Both times start equal, so until touch is called a session's silence is measured from its
// arrival.
SessionSlot slot(std::uint64_t id, bool outbound, Instant at) { return {at, at, id, std::uint8_t(outbound ? 1 : 0), false}; }

TEST(PeerSessionSet, SingleSessionIsLeftAlone) {
  PeerSessionSet set(true);
  set.add(slot(4, true, T0));
  // An hour of silence closes nothing here, because there is no other session to take over.
  EXPECT_TRUE(set.resolve(T0 + 1h).empty());
  EXPECT_EQ(set.next_deadline(), std::nullopt);
  EXPECT_EQ(set.current(), 4u);
}

TEST(PeerSessionSet, OnlyNewestIncomingSurvives) {
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    PeerSessionSet set(flag);
    // The newest arrival has the lowest id and is added first, so neither id nor insertion order
    // can pick the survivor.
    set.add(slot(1, false, T0 + 2s));
    set.add(slot(2, false, T0));
    set.add(slot(3, false, T0 + 1s));
    auto got = set.resolve(T0 + 3s);
    EXPECT_EQ(got, (std::vector<Closing>{{2, 8}, {3, 8}}));
    EXPECT_EQ(set.current(), 1u);
    EXPECT_TRUE(set.resolve(T0 + 3s).empty());  // each session listed at most once
  }
}

TEST(PeerSessionSet, BothSidesDialedOutboundHeardFromKeepsIt) {
  PeerSessionSet set(true);
  set.add(slot(1, true, T0));
  set.add(slot(2, false, T0 + 5s));
  // One second after the inbound session arrived, the outbound one proves it still works, which
  // settles the duplicate without waiting out the window.
  set.touch(1, T0 + 6s);
  EXPECT_EQ(set.resolve(T0 + 6s), (std::vector<Closing>{{2, 8}}));
}

TEST(PeerSessionSet, BothSidesDialedSilentOutboundLosesAfterWindow) {
  PeerSessionSet set(true);
  set.add(slot(1, true, T0));
  set.add(slot(2, false, T0 + 5s));
  set.touch(1, T0 + 5s);  // not later than the inbound one's arrival: does not count
  // Keeps the inbound session from counting as quiet at T0 + 20s as well.
  set.touch(2, T0 + 19s);
  EXPECT_TRUE(set.resolve(T0 + 19s).empty());
  EXPECT_EQ(set.next_deadline(), T0 + 20s);
  // The window ends 15 s after the inbound arrival at T0 + 5s. The outbound session has then also
  // been silent for 15 s, yet it is closed with 8 as a duplicate, not with 7 for silence.
  EXPECT_EQ(set.resolve(T0 + 20s), (std::vector<Closing>{{1, 8}}));
  EXPECT_EQ(set.current(), 2u);
  EXPECT_EQ(set.next_deadline(), std::nullopt);
}

TEST(PeerSessionSet, BothSidesDialedFarApartClosesOlder) {
  struct Case { const char* name; Instant out_at, in_at; std::uint64_t closed; };
  const Case cases[] = {
      {"outbound older", T0, T0 + 16s, 1},
      {"inbound older", T0 + 16s, T0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerSessionSet set(true);
    set.add(slot(1, true, c.out_at));
    set.add(slot(2, false, c.in_at));
    // Resolving at the later arrival shows that a 16 s gap is decided at once, whichever direction
    // is older.
    auto now = std::max(c.out_at, c.in_at);
    EXPECT_EQ(set.resolve(now), (std::vector<Closing>{{c.closed, 8}}));
  }
}

TEST(PeerSessionSet, WindowIsInclusive) {
  PeerSessionSet set(true);
  set.add(slot(1, true, T0));
  set.add(slot(2, false, T0 + 15s));
  // Without this touch session 1 would reach 15 s of silence at the moment of the check and be
  // closed for that.
  set.touch(1, T0 + 15s);
  set.touch(2, T0 + 15s);
  // Exactly 15 s apart: within the window, and the outbound one heard nothing after
  // the inbound one came up, so nothing is decided yet.
  EXPECT_TRUE(set.resolve(T0 + 15s).empty());
}

TEST(PeerSessionSet, WithoutTieBreakBothSidesAreKept) {
  PeerSessionSet set(false);
  set.add(slot(1, true, T0));
  set.add(slot(2, false, T0 + 16s));
  // Keeps session 1 from being closed as quiet, so only the duplicate rule is tested.
  set.touch(1, T0 + 17s);
  EXPECT_TRUE(set.resolve(T0 + 17s).empty());
  EXPECT_EQ(set.current(), 2u);  // inbound preferred without the tie-break
}

TEST(PeerSessionSet, QuietSessionClosedOnlyWhileAnotherLives) {
  PeerSessionSet set(false);
  set.add(slot(1, false, T0));
  set.add(slot(2, true, T0 + 1s));
  set.touch(2, T0 + 10s);
  EXPECT_EQ(set.next_deadline(), T0 + 15s);
  EXPECT_TRUE(set.resolve(T0 + 14s).empty());
  EXPECT_EQ(set.resolve(T0 + 15s), (std::vector<Closing>{{1, 7}}));

  PeerSessionSet both(false);
  both.add(slot(1, false, T0));
  both.add(slot(2, true, T0 + 1s));
  // Both have been silent for over 15 s, but only the one heard from longer ago goes, which leaves
  // one session live.
  EXPECT_EQ(both.resolve(T0 + 60s), (std::vector<Closing>{{1, 7}}));
  EXPECT_EQ(both.live_count(), 1u);
}

TEST(PeerSessionSet, CurrentPrefersTieBreakSideWithinWindow) {
  PeerSessionSet set(true);
  set.add(slot(1, true, T0));
  set.add(slot(2, false, T0 + 10s));
  EXPECT_EQ(set.current(), 1u);
  PeerSessionSet late(true);
  late.add(slot(1, true, T0));
  late.add(slot(2, false, T0 + 16s));
  EXPECT_EQ(late.current(), 2u);
  PeerSessionSet inbound_only(true);
  inbound_only.add(slot(5, false, T0));
  // Between two inbound sessions the later arrival is current, even with the lower id.
  inbound_only.add(slot(3, false, T0 + 1s));
  EXPECT_EQ(inbound_only.current(), 3u);
}

TEST(PeerSessionSet, TieBreakOrder) {
  EXPECT_TRUE(tie_break_for("abc", "abd"));
  EXPECT_FALSE(tie_break_for("abd", "abc"));
  EXPECT_TRUE(tie_break_for("ab", "abc"));
  EXPECT_FALSE(tie_break_for("abc", "ab"));
  // Bytes compare as unsigned: 0x61 sorts before 0xff, while as a signed char 0xff would be -1 and
  // come first.
  EXPECT_TRUE(tie_break_for("a", "\xff"));
}

}  // namespace
}  // namespace vantor::session::hub
