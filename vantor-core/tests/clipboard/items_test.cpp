/*
 * Covers the rules that decide which clipboard item wins. Table tests pin down the clock
 * arithmetic, the ordering of winners and the numbering of outcomes, and the rest run
 * prepare_local_item and apply_remote_item on a state backed by a test database. Both functions
 * advance a clock that is stored as well as held in memory, and a failed clock write must leave
 * the state untouched. For a remote item the size, hash and drift checks come before the clock
 * moves, and policy, duplicate and staleness are judged after it.
 */
#include <gtest/gtest.h>

#include <limits>

#include "clipboard/engine.hpp"
#include "clipboard/items.hpp"
#include "support.hpp"

namespace vantor::clipboard::engine {
namespace {

using testing::ClipDb;
using testing::ManualClock;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

TEST(Hlc, LocalStampTable) {
  struct Case { const char* name; std::uint64_t last; std::int64_t now_ms; std::uint64_t want; };
  // A stamp holds milliseconds above a 16-bit counter, and the result is the larger of last + 1
  // and now << 16, capped at HLC_MAX. With last = (2000 << 16) and the clock back at 1000, last +
  // 1 wins, so stamps keep rising when the clock is set back. At the cap they stop rising and
  // repeat.
  const Case cases[] = {
      {"clock ahead of last", 5, 1000, 1000ull << 16},
      {"same millisecond: counter steps", (1000ull << 16) + 3, 1000, (1000ull << 16) + 4},
      {"clock jumped back", (2000ull << 16), 1000, (2000ull << 16) + 1},
      {"before 1970 counts as 0", 0, -5, 1},
      {"physical part clamped to 2^48-1, then the whole to 2^63-1", 0, std::numeric_limits<std::int64_t>::max(), HLC_MAX},
      {"largest time below the cap", 0, (std::int64_t{1} << 47) - 1, ((std::uint64_t{1} << 47) - 1) << 16},
      {"counter overflow carries into ms", (7ull << 16) + 0xffff, 0, 8ull << 16},
      {"stays at 2^63-1", HLC_MAX, 1000, HLC_MAX},
      {"last above the cap is clamped", U64_MAX, 0, HLC_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_local_hlc(c.last, c.now_ms), c.want);
  }
}

TEST(Hlc, MergeTable) {
  struct Case { const char* name; std::uint64_t last, received, want; };
  // The result is one above the larger input, so merging 10 and 100 gives 101 in either direction.
  // The cap also keeps U64_MAX + 1 from wrapping round to 0.
  const Case cases[] = {
      {"received ahead", 10, 100, 101},
      {"ours ahead", 100, 10, 101},
      {"equal", 7, 7, 8},
      {"at the cap", HLC_MAX, HLC_MAX, HLC_MAX},
      {"received beyond the cap", 0, U64_MAX, HLC_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merged_hlc(c.last, c.received), c.want);
  }
}

TEST(Winner, OrdersByHlcThenOriginBytewise) {
  struct Case { Winner a, b; std::strong_ordering want; };
  // The origin matters only when the clocks are equal. The last row needs an unsigned clock
  // comparison: read as signed, U64_MAX would be -1 and lose to 1.
  const Case cases[] = {
      {{1, "zz"}, {2, "aa"}, std::strong_ordering::less},
      {{2, "a"}, {2, "b"}, std::strong_ordering::less},
      {{2, "ab"}, {2, "a"}, std::strong_ordering::greater},  // a proper prefix first
      {{2, "\xff"}, {2, "a"}, std::strong_ordering::greater},  // bytes compare unsigned
      {{3, "x"}, {3, "x"}, std::strong_ordering::equal},
      {{U64_MAX, ""}, {1, "zzz"}, std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.origin + " vs " + c.b.origin);
    EXPECT_EQ(c.a <=> c.b, c.want);
  }
}

TEST(Outcomes, NumberingsAndTheirMapping) {
  using O = ClipboardApplyOutcome;
  using R = NotAppliedReason;
  struct Case { O outcome; int code; std::optional<R> reason; int reason_code; const char* name; };
  // The two enums agree only up to Stale and must not be cast into each other: outcome 5 is
  // TooLarge, whereas reason 5 is HashMismatch. Applied has no reason.
  const Case cases[] = {
      {O::Policy, 0, R::Policy, 0, "Policy"},
      {O::Duplicate, 1, R::Duplicate, 1, "Duplicate"},
      {O::Stale, 2, R::Stale, 2, "Stale"},
      {O::Applied, 3, std::nullopt, 0, ""},
      {O::TooLarge, 5, R::TooLarge, 4, "TooLarge"},
      {O::HashMismatch, 6, R::HashMismatch, 5, "HashMismatch"},
      {O::Drift, 7, R::Drift, 3, "Drift"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(static_cast<int>(c.outcome), c.code);
    EXPECT_EQ(not_applied_reason(c.outcome), c.reason);
    if (c.reason) {
      EXPECT_EQ(static_cast<int>(*c.reason), c.reason_code);
      EXPECT_EQ(name_of(*c.reason), c.name);
    }
  }
  // Storage is checked apart from the table because no outcome there maps to it.
  EXPECT_EQ(static_cast<int>(R::Storage), 6);
  EXPECT_EQ(name_of(R::Storage), "Storage");
}

// A store whose clock writes or flag reads can be made to fail.
struct FlakyStore final : HlcStore, PeerFlagSource {
  std::shared_ptr<DbClipboardStore> real;
  bool fail_write = false, fail_flags = false;
  // Holds only the values that were really passed on to the store. A write made to fail leaves no
  // entry.
  std::vector<std::uint64_t> writes;
  Result<std::uint64_t, state::StateError> read_hlc() override { return real->read_hlc(); }
  Result<void, state::StateError> write_hlc(std::uint64_t v) override {
    if (fail_write) return unexpected(state::StateError::io_other("state.db mutex poisoned"));
    writes.push_back(v);
    return real->write_hlc(v);
  }
  Result<PeerFlags, state::StateError> load_peer_flags(std::string_view p) override {
    // Uses an error code different from the clock failure's, so a test can tell which of the two
    // calls failed.
    if (fail_flags) return unexpected(state::StateError(state::StateErrc::Database));
    return real->load_peer_flags(p);
  }
};

// A complete clipboard state on a test database, with the clock standing at 1,000,000 ms. The
// order of the members matters: the store is built from db, and state from both the store and the
// clock.
struct StateFixture {
  rt::Runtime rt{1, 1};
  ClipDb db;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(rt.executor(), 1'000'000);
  std::shared_ptr<FlakyStore> store = [&] {
    auto s = std::make_shared<FlakyStore>();
    s->real = db.store();
    return s;
  }();
  ClipboardState state = [&] {
    // One object serves as both clock store and flag source, so either side can be made to fail
    // through the same pointer.
    auto s = new_state("self", store, store, clock, CLIPBOARD_SEEN_CAPACITY);
    EXPECT_TRUE(s);
    return std::move(*s);
  }();

  ClipboardItem item(std::string text, std::uint64_t hlc, std::uint8_t id = 1) {
    ClipboardItem i;
    i.id.fill(id);
    i.clock = hlc;
    // Must be computed before the text is moved away in the next step, or it would no longer be
    // the hash of the item's text.
    i.hash = text_hash(text);
    i.text = std::move(text);
    return i;
  }
  ClipboardApplyOutcome apply(const ClipboardItem& i, std::string origin = "peer-a", std::uint64_t limit = 100,
                              bool sync = true) {
    auto r = apply_remote_item(state, origin, limit, sync, i);
    EXPECT_TRUE(r) << r.error().fmt();
    // The fallback only avoids reading a value that is not there. Policy is also a genuine
    // outcome, so it is the expectation above that reports the error.
    return r ? *r : ClipboardApplyOutcome::Policy;
  }
};

TEST(PrepareLocalItem, StampsPersistsAndWins) {
  StateFixture f;
  auto a = prepare_local_item(f.state, "hello");
  auto b = prepare_local_item(f.state, "hello");
  ASSERT_TRUE(a && b);
  // The milliseconds sit above the 16 counter bits. The second item finds the same millisecond and
  // takes the next counter value.
  EXPECT_EQ(a->clock, 1'000'000ull << 16);
  EXPECT_EQ(b->clock, a->clock + 1);  // same millisecond
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->hash, text_hash("hello"));
  EXPECT_EQ(f.db.row("clipboard_hlc"), std::to_string(b->clock));
  // A local item becomes the winner at once, under this device's own id.
  EXPECT_EQ(f.state.winner, (Winner{b->clock, "self"}));
  EXPECT_TRUE(f.state.seen.ring().empty());  // local ids are not remembered as seen
}

TEST(PrepareLocalItem, StoreFailureChangesNothing) {
  StateFixture f;
  f.store->fail_write = true;
  auto a = prepare_local_item(f.state, "x");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().fmt(), "I/O error: state.db mutex poisoned");
  // The stored value has to be written before the state in memory changes. Otherwise a restart
  // could fall back behind stamps already handed out.
  EXPECT_EQ(f.state.last_hlc, 0u);
  EXPECT_FALSE(f.state.winner);
}

TEST(PrepareLocalItem, RestartContinuesAboveTheStoredClock) {
  StateFixture f;
  // 5 ms gives a stamp of 327,680, far below the stored 9,000,000,000. The new stamp can therefore
  // only come from the stored value plus one.
  f.clock->set_unix_ms(5);
  f.db.exec("INSERT INTO meta(key, value) VALUES ('clipboard_hlc', 9000000000)");
  // The fixture's own state was created before the row was inserted, so a second one is needed to
  // load it. The capacity of 0 passed here is raised to 1.
  auto again = new_state("self", f.store, f.store, f.clock, 0);
  ASSERT_TRUE(again);
  auto a = prepare_local_item(*again, "x");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->clock, 9000000001u);
  EXPECT_EQ(again->seen.capacity(), 1u);
}

// The checks of apply_remote_item in their order: each row is decided by its own
// check although every later check would also decide it.
TEST(ApplyRemoteItem, ChecksInOrder) {
  const std::int64_t now = 1'000'000;
  const std::uint64_t at_now = std::uint64_t(now) << 16;
  // The latest stamp still accepted. Adding 1 << 16 moves it one millisecond further and makes it
  // drift.
  const std::uint64_t skew_edge = std::uint64_t(now + CLIPBOARD_FUTURE_SKEW_MS) << 16;
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t hlc;
    bool bad_hash;
    bool sync;
    bool receive;       // origin's clip_receive
    bool seen_before;   // the id was recorded before
    std::optional<Winner> winner;
    ClipboardApplyOutcome want;
    bool clock_moves;   // steps 1-3 leave the clock alone
    bool recorded;      // the id ends in the seen ring
  };
  using O = ClipboardApplyOutcome;
  // One character over the limit of 100 used for each row.
  const std::string big(101, 'x');
  const Case cases[] = {
      {"1 size beats a bad hash", big, 1, true, false, false, false, std::nullopt, O::TooLarge, false, false},
      {"size: exactly the limit passes", std::string(100, 'x'), 1, false, true, true, false, std::nullopt, O::Applied, true, true},
      {"2 integrity beats drift", "t", skew_edge + (1 << 16), true, true, true, false, std::nullopt, O::HashMismatch, false, false},
      {"3 drift beats sync off", "t", skew_edge + (1 << 16), false, false, true, false, std::nullopt, O::Drift, false, false},
      {"3 drift edge passes", "t", skew_edge, false, true, true, false, std::nullopt, O::Applied, true, true},
      {"3 old items pass the time check", "t", 1, false, true, true, false, std::nullopt, O::Applied, true, true},
      {"6 sync off beats receive off", "t", at_now, false, false, false, false, std::nullopt, O::Policy, true, true},
      {"9 receive off beats duplicate", "t", at_now, false, true, false, true, std::nullopt, O::Policy, true, true},
      {"9 duplicate beats stale", "t", 5, false, true, true, true, Winner{at_now, "zzz"}, O::Duplicate, true, true},
      {"10 equal pair is stale", "t", at_now, false, true, true, false, Winner{at_now, "peer-a"}, O::Stale, true, true},
      {"10 equal hlc, greater origin wins", "t", at_now, false, true, true, false, Winner{at_now, "peer-"}, O::Applied, true, true},
      {"10 equal hlc, smaller origin loses", "t", at_now, false, true, true, false, Winner{at_now, "peer-b"}, O::Stale, true, true},
      {"11 no winner: always applied", "t", 1, false, true, true, false, std::nullopt, O::Applied, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture f;
    // Sending is always permitted, which leaves the receive flag as the only stored permission
    // that varies.
    f.db.peer("peer-a", true, c.receive);
    auto it = f.item(c.text, c.hlc, 9);
    // Flipping a single bit of the last byte is enough, so the comparison has to cover the hash to
    // its end.
    if (c.bad_hash) it.hash[31] ^= 1;
    if (c.seen_before) seen_insert(f.state, it.id);
    f.state.winner = c.winner;
    // Any clock value in the table raises this: an item at 1 gives merged_hlc(50, 1) = 51. An
    // unchanged 50 therefore proves that the step was not reached.
    f.state.last_hlc = 50;
    EXPECT_EQ(f.apply(it, "peer-a", 100, c.sync), c.want);
    EXPECT_EQ(f.state.last_hlc != 50, c.clock_moves);
    if (c.clock_moves) {
      EXPECT_EQ(f.db.row("clipboard_hlc"), std::to_string(merged_hlc(50, c.hlc)));
    }
    // Rejected by policy, duplicate or stale, an id is still recorded. Only failures in size, hash
    // or drift leave it out.
    EXPECT_EQ(f.state.seen.contains(it.id), c.recorded || c.seen_before);
    if (c.want == O::Applied) {
      ASSERT_TRUE(f.state.last_received);
      EXPECT_EQ(f.state.last_received->content, c.text);
      EXPECT_EQ(f.state.last_received->origin, "peer-a");
      EXPECT_EQ(f.state.last_received->received_at_ms, now);
      // The winner keeps the item's own clock, not the merged one that the state has advanced to.
      EXPECT_EQ(f.state.winner, (Winner{c.hlc, "peer-a"}));
    } else {
      EXPECT_FALSE(f.state.last_received);
      // A rejected item must not disturb the previous winner, even though the clock may have
      // moved.
      EXPECT_EQ(f.state.winner, c.winner);
    }
  }
}

// The id is recorded even though sync was off, so text refused then is not applied when the same
// item arrives again after sync is switched on.
TEST(ApplyRemoteItem, PolicyWhileSyncOffMakesTheIdADuplicateLater) {
  StateFixture f;
  f.db.peer("peer-a", true, true);
  const auto it = f.item("t", 1);
  EXPECT_EQ(f.apply(it, "peer-a", 100, false), ClipboardApplyOutcome::Policy);
  EXPECT_EQ(f.apply(it, "peer-a", 100, true), ClipboardApplyOutcome::Duplicate);
}

TEST(ApplyRemoteItem, TooLargeLeavesTheIdFreeForLater) {
  StateFixture f;
  f.db.peer("peer-a", true, true);
  const auto it = f.item("12345", 1);
  // The five characters exceed a limit of 4, and that check returns before the id is recorded. The
  // same item can still be applied once the limit is 5.
  EXPECT_EQ(f.apply(it, "peer-a", 4), ClipboardApplyOutcome::TooLarge);
  EXPECT_EQ(f.apply(it, "peer-a", 5), ClipboardApplyOutcome::Applied);
}

TEST(ApplyRemoteItem, UnknownOrRevokedPeerIsPolicyAndStillSeen) {
  StateFixture f;
  f.db.peer("gone", true, true, "revoked");
  for (const char* origin : {"gone", "stranger"}) {
    SCOPED_TRACE(origin);
    // The two origins start with different letters, which gives the items different ids. With a
    // shared id the second round would find it already recorded by the first.
    const auto it = f.item("t", 1, static_cast<std::uint8_t>(origin[0]));
    EXPECT_EQ(f.apply(it, origin), ClipboardApplyOutcome::Policy);
    EXPECT_TRUE(f.state.seen.contains(it.id));
  }
}

TEST(ApplyRemoteItem, StoreErrors) {
  {
    SCOPED_TRACE("clock write fails: nothing changes");
    StateFixture f;
    // The clock write is the first thing to touch the store, so failing it shows the state as it
    // was on entry.
    f.store->fail_write = true;
    auto r = apply_remote_item(f.state, "peer-a", 100, true, f.item("t", 7));
    ASSERT_FALSE(r);
    EXPECT_EQ(f.state.last_hlc, 0u);
    EXPECT_TRUE(f.state.seen.ring().empty());
  }
  {
    SCOPED_TRACE("flag read fails: the clock stays advanced, nothing else");
    StateFixture f;
    f.store->fail_flags = true;
    auto r = apply_remote_item(f.state, "peer-a", 100, true, f.item("t", 7));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), state::StateErrc::Database);
    // merged_hlc(0, 7) = 8 had already been written when the flags were read, and it is not rolled
    // back.
    EXPECT_EQ(f.state.last_hlc, 8u);
    EXPECT_EQ(f.store->writes, std::vector<std::uint64_t>{8});
    // Since the id is not recorded, a repeated delivery of this item would not be taken for a
    // duplicate.
    EXPECT_TRUE(f.state.seen.ring().empty());
    EXPECT_FALSE(f.state.winner);
  }
}

TEST(ApplyRemoteItem, EmptyTextIsValid) {
  StateFixture f;
  f.db.peer("peer-a", true, true);
  // Zero characters fit a limit of 0, and an empty text is applied like any other.
  EXPECT_EQ(f.apply(f.item("", 1), "peer-a", 0), ClipboardApplyOutcome::Applied);
}

}  // namespace
}  // namespace vantor::clipboard::engine
