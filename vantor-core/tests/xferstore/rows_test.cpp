// Decoding stored transfer rows: lenient reads, refused damage, and the u64 guard.
#include <gtest/gtest.h>

#include "xferstore/xfer_fixture.hpp"

namespace vantor::testing {
namespace {

using namespace transfer::store;

// One fault put into an otherwise valid row. `update` is the text that follows SET, and `detail`
// is what the error must say right after "index: 0, ".
struct Damage {
  const char* name;
  const char* update;  // applied to the one incoming row (CHECKs off)
  std::optional<std::string> detail;  // none: decodes
};

// Two rules meet here. A reason code is only informative, so one outside 0 to 2^32 - 1 reads as
// absent, while a chunk size outside that range, or a damaged hash, id, state or pause reason,
// refuses the row.
TEST(IncomingDecode, DamagedColumnsAreRefusedAndOddNumbersReadLeniently) {
  const Damage cases[] = {
      {"reason code 70000 kept", "reason_code = 70000", std::nullopt},
      {"reason code -1 read as none", "reason_code = -1", std::nullopt},
      {"reason code 2^32 read as none", "reason_code = 4294967296", std::nullopt},
      {"chunk_size max", "chunk_size = 4294967295", std::nullopt},
      {"chunk_size above u32", "chunk_size = 4294967296", "chunk_size"},
      {"chunk_size negative", "chunk_size = -1", "chunk_size"},
      {"hash_alg 2", "hash_alg = 2", "hash_alg"},
      {"short hash", "expected_hash = zeroblob(31)", "hash length"},
      {"state in another case", "state = 'Receiving'", "state"},
      {"pause reason in another case", "receiver_paused = 1, receiver_pause_reason = 'User'", "pause reason"},
      {"short part id", "part_id = zeroblob(15)", "id length"},
  };
  for (const auto& c : cases) {
    // A fresh database for each case, so neither the damage nor the disabled checks carry over to
    // the next.
    XferDb x;
    x.put(x.incoming(x.a, 1));
    // Must come before the UPDATE, since the table's own checks could otherwise refuse the damage
    // before the decode ever sees it.
    x.exec("PRAGMA ignore_check_constraints = ON");
    x.exec(std::string("UPDATE incoming_transfers SET ") + c.update);
    auto got = get_incoming(x.c(), x.a, tid(1));
    if (!c.detail) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().fmt();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), engine::EngineError::Kind::Database) << c.name;
    EXPECT_NE(got.error().fmt().find("index: 0, " + *c.detail), std::string::npos) << c.name << ": " << got.error().fmt();
  }
}

TEST(IncomingDecode, ReasonCodesReadBackAsStoredOrAbsent) {
  XferDb x;
  x.put(x.incoming(x.a, 1));
  // Checks stay on in this test, so the table itself accepts such codes. 70000 needs more than 16
  // bits and must not be cut down on the way back.
  x.exec("UPDATE incoming_transfers SET reason_code = 70000, file_size = 5, received_offset = 0");
  EXPECT_EQ((*get_incoming(x.c(), x.a, tid(1)))->reason_code, 70000u);
  // 2^32 is the first value that 32 bits cannot hold. It reads as absent, not as 0, which is what
  // truncation would give.
  x.exec("UPDATE incoming_transfers SET reason_code = 4294967296");
  EXPECT_EQ((*get_incoming(x.c(), x.a, tid(1)))->reason_code, std::nullopt);
}

// Unlike a page, which leaves an unreadable row out, the full list fails as a whole, so a caller
// never takes a partial list for a complete one.
TEST(IncomingDecode, ADamagedRowFailsTheWholeList) {
  XferDb x;
  for (std::uint8_t i = 1; i <= 3; ++i) x.put(x.incoming(x.a, i, IncomingState::receiving, i));
  x.exec("PRAGMA ignore_check_constraints = ON");
  // The creation time equals the id, so this damages the middle row: one good row is read before
  // it and one would follow.
  x.exec("UPDATE incoming_transfers SET transfer_id = zeroblob(15) WHERE created_at = 2");
  auto all = list_incoming_all(x.c());
  ASSERT_FALSE(all);
  EXPECT_NE(all.error().fmt().find("index: 0, id length"), std::string::npos);
}

TEST(IncomingEncode, PauseReasonSetsTheFlagColumnAndRoundTrips) {
  XferDb x;
  auto r = x.incoming(x.a, 1, IncomingState::paused);
  // A row only has the reason. The receiver_paused column is worked out from whether a reason is
  // set, so the two cannot disagree.
  r.receiver_pause_reason = ReceiverPauseReason::space;
  r.mime_type = "text/plain";
  r.reason_code = 300;
  x.put(r);
  EXPECT_EQ(x.count("SELECT receiver_paused FROM incoming_transfers"), 1);
  EXPECT_EQ(x.text("SELECT receiver_pause_reason FROM incoming_transfers"), "space");
  // Compares the whole row, so a field lost in either direction shows up here.
  EXPECT_EQ(**get_incoming(x.c(), x.a, tid(1)), r);

  // Clearing the reason must reset both columns: the flag to 0 and the text to NULL, not to an
  // empty string.
  r.receiver_pause_reason.reset();
  ASSERT_TRUE(update_incoming(x.c(), r));
  EXPECT_EQ(x.count("SELECT receiver_paused FROM incoming_transfers"), 0);
  EXPECT_EQ(x.count("SELECT receiver_pause_reason IS NULL FROM incoming_transfers"), 1);
}

TEST(IncomingEncode, SizesAboveTheSignedMaximumAreRefusedBeforeWriting) {
  XferDb x;
  auto r = x.incoming(x.a, 1);
  // 2^63, one above the largest INTEGER SQLite can store. Bound as a signed number it would turn
  // negative.
  r.file_size = 9'223'372'036'854'775'808ULL;
  auto bad = insert_incoming(x.c(), r);
  ASSERT_FALSE(bad);
  // The kind is SourceUnusable and not Database, because the value is refused before a statement
  // runs; the count below confirms nothing was written.
  EXPECT_EQ(bad.error().kind(), engine::EngineError::Kind::SourceUnusable);
  EXPECT_EQ(bad.error().text(), "value does not fit SQLite INTEGER");
  EXPECT_EQ(x.count("SELECT count(*) FROM incoming_transfers"), 0);
  // The largest value that fits, 2^63 - 1, must still pass and read back unchanged.
  r.file_size = 9'223'372'036'854'775'807ULL;
  x.put(r);
  EXPECT_EQ((*get_incoming(x.c(), x.a, tid(1)))->file_size, 9'223'372'036'854'775'807ULL);

  // Offsets go through the same guard as sizes, also when a single column is updated.
  auto bump = record_received_offset(x.c(), x.a, tid(1), 9'223'372'036'854'775'808ULL, std::nullopt, 1, 2);
  ASSERT_FALSE(bump);
  EXPECT_EQ(bump.error().kind(), engine::EngineError::Kind::SourceUnusable);
}

TEST(OutgoingDecode, NullHashNegativeOffsetAndShortHash) {
  XferDb x;
  auto r = x.outgoing(x.a, 1, OutgoingState::hashing);
  // While the file is still being hashed there is no hash to store, so NULL is a valid value and
  // reads as absent.
  r.file_hash.reset();
  x.put(r);
  // A negative offset reads as 0, meaning nothing acknowledged, instead of a huge unsigned number.
  x.exec("UPDATE outgoing_transfers SET acked_offset = -5");
  auto got = get_outgoing(x.c(), tid(1));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->file_hash, std::nullopt);
  EXPECT_EQ((*got)->acked_offset, 0u);
  // A hash may be absent, but one that is there must have its full length; 31 bytes is damage.
  x.exec("UPDATE outgoing_transfers SET file_hash = zeroblob(31)");
  auto bad = get_outgoing(x.c(), tid(1));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().fmt().find("hash length"), std::string::npos);

  auto upd = x.outgoing(x.a, 1);
  upd.acked_offset = 9'223'372'036'854'775'808ULL;
  auto refused = update_outgoing(x.c(), upd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "value does not fit SQLite INTEGER");
}

TEST(States, TextsParseExactly) {
  // The bounds 7 and 10 cover values 0 to 6 and 0 to 9. A state added at the end is not tested
  // until its bound is raised.
  for (int i = 0; i < 7; ++i) {
    const auto s = static_cast<IncomingState>(i);
    EXPECT_EQ(parse_incoming_state(state_text(s)), s);
  }
  for (int i = 0; i < 10; ++i) {
    const auto s = static_cast<OutgoingState>(i);
    EXPECT_EQ(parse_outgoing_state(state_text(s)), s);
  }
  // Parsing is exact: a capital letter or a trailing space makes the text unknown.
  EXPECT_EQ(parse_incoming_state("Paused"), std::nullopt);
  EXPECT_EQ(parse_incoming_state("paused "), std::nullopt);
  EXPECT_EQ(parse_receiver_pause_reason("space"), ReceiverPauseReason::space);
  EXPECT_EQ(expiry_after(0), TRANSFER_EXPIRY_MS);
  // Near the top of the range the sum is held at the maximum, since signed overflow would be
  // undefined.
  EXPECT_EQ(expiry_after(std::numeric_limits<std::int64_t>::max() - 5), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace vantor::testing
