// What a re-drive pass reads: during a large drop nearly every unfinished row is queued
// behind the window, and the pass runs every few seconds. Its cost must follow the rows
// that need a look (cut off, silent, owed a word), not how many wait their turn.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "sender_fixture.hpp"
#include "transfer/queries.hpp"

namespace vantor::transfer::sender::testing {
namespace {

// VM steps run on the sender's connection since the last call (cached statements keep
// their counts, so the sum covers every statement a pass ran).
std::uint64_t steps_since_last(SenderState& s) {
  auto held = s.db.lock();
  EXPECT_TRUE(held);
  if (!held) return 0;
  sqlite3* db = (*held)->connection.raw();
  std::uint64_t sum = 0;
  for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st))
    sum += static_cast<std::uint64_t>(sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 1));
  return sum;
}

// Rows written straight into the table, in one transaction: `n` of them in `state`.
std::vector<TransferId> add_rows(SenderFixture& f, int n, OutgoingState state, std::uint8_t tag) {
  std::vector<TransferId> ids;
  auto held = f.s.db.lock();
  EXPECT_TRUE(held);
  if (!held) return ids;
  auto& c = (*held)->connection;
  EXPECT_EQ(sqlite3_exec(c.raw(), "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 0; i < n; ++i) {
    OutgoingTransferRow r;
    r.transfer_id[0] = tag;
    r.transfer_id[1] = static_cast<std::uint8_t>(i >> 8);
    r.transfer_id[2] = static_cast<std::uint8_t>(i);
    r.peer_id = f.a;
    r.source_path = (f.files.path / "bulk.bin").string();
    r.file_name = "bulk" + std::to_string(tag) + "-" + std::to_string(i) + ".bin";
    r.file_size = 4096;
    r.file_hash = store::Hash32{};
    r.chunk_size = 65504;
    r.state = state;
    r.created_at = r.updated_at = r.last_activity_at = f.clock->ms + i;
    r.expires_at = f.clock->ms + 86'400'000;
    auto ok = store::insert_outgoing(c, r);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().fmt());
    ids.push_back(r.transfer_id);
  }
  EXPECT_EQ(sqlite3_exec(c.raw(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  return ids;
}

// One slot, taken by a transfer whose data flows; its stream last spoke at t0.
TransferId streaming_one(SenderFixture& f) {
  const auto id = f.queued(f.a, f.source("v.bin", 65504));
  f.connect(f.a, 1, 65536, 1);
  Effects fx;
  EXPECT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
  f.bind(id, StreamKey{1, 1});
  EXPECT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 1}, f.accept(id, 65504)));
  EXPECT_TRUE(f.s.in_flight.find(id) && f.s.in_flight.find(id)->data_started);
  return id;
}

// A pass over a drop with `queued` rows behind the window and `cut_off` rows that lost
// their entry (left in sending, as after a lost stream).
std::uint64_t first_pass_steps(int queued, int cut_off) {
  SenderFixture f;
  streaming_one(f);
  add_rows(f, queued, OutgoingState::queued, 1);
  const auto cut = add_rows(f, cut_off, OutgoingState::sending, 2);
  steps_since_last(f.s);
  auto fx = redrive(f.s, f.t0 + 1s);
  EXPECT_TRUE(fx) << (fx ? "" : fx.error().fmt());
  const auto steps = steps_since_last(f.s);
  for (const auto& id : cut) EXPECT_EQ(f.row(id).state, OutgoingState::paused) << "a cut-off row was left in sending";
  return steps;
}

TEST(RedriveCost, QueuedRowsAddNothingToAPass) {
  struct Case {
    const char* name;
    int cut_off;
  };
  const Case cases[] = {{"only queued rows behind the window", 0}, {"five cut-off rows among them", 5}};
  constexpr int QUEUED = 2000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto without = first_pass_steps(0, c.cut_off);
    const auto with = first_pass_steps(QUEUED, c.cut_off);
    // Reading each queued row costs well over ten steps; what is allowed here is noise.
    EXPECT_LT(with, without + QUEUED / 20) << "steps with " << QUEUED << " queued rows: " << with
                                           << ", without: " << without;
  }
  // The cut-off rows themselves are read: the pass grows with what is due.
  EXPECT_GT(first_pass_steps(0, 50), first_pass_steps(0, 0));
}

// Among many queued rows, the rows that need a look still get it: a silent stream is
// asked about once it is stalled, and a row at rest is asked once after its peer's
// session was lost.
TEST(RedriveCost, ADueRowAmongQueuedOnesIsStillAsked) {
  SenderFixture f;
  const auto live = streaming_one(f);
  add_rows(f, 1500, OutgoingState::queued, 1);
  const auto rest = add_rows(f, 1, OutgoingState::paused, 3)[0];
  auto row = f.row(rest);
  row.sender_paused = true;
  ASSERT_TRUE(save(f.s, row));
  auto statuses = [](const Effects& fx) {
    std::vector<TransferId> ids;
    for (const auto& out : fx.outbox)
      if (const auto* st = std::get_if<ps::TransferStatus>(&out.message)) ids.push_back(st->transfer_id);
    return ids;
  };
  auto early = redrive(f.s, f.t0 + 29s);
  ASSERT_TRUE(early) << early.error().fmt();
  EXPECT_TRUE(statuses(*early).empty()) << "asked before the stream was silent long enough";
  auto stalled = redrive(f.s, f.t0 + 30s);
  ASSERT_TRUE(stalled) << stalled.error().fmt();
  EXPECT_EQ(statuses(*stalled), std::vector<TransferId>{live});

  // The session goes and another comes: the paused row is asked about once.
  auto lost = session_lost(f.s, f.a, 1, {live});
  ASSERT_TRUE(lost) << lost.error().fmt();
  f.connect(f.a, 2, 65536, 1);
  auto after = redrive(f.s, f.t0 + 31s);
  ASSERT_TRUE(after) << after.error().fmt();
  const auto asked = statuses(*after);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), rest), 1) << "the row at rest was not asked after the lost session";
  auto again = redrive(f.s, f.t0 + 40s);
  ASSERT_TRUE(again) << again.error().fmt();
  const auto asked_again = statuses(*again);
  EXPECT_EQ(std::count(asked_again.begin(), asked_again.end(), rest), 0) << "a row at rest was asked twice";
}

// Our person's pause whose record was refused, on a row cut off in sending, with the
// peer's session lost meanwhile: the pass writes the pause, asks about the row once, and
// neither offers it again nor asks twice.
TEST(RedriveCost, AHeldPauseIsWrittenAndAskedOnceAfterALostSession) {
  SenderFixture f;
  f.connect(f.a, 1, 65536, 4);
  add_rows(f, 500, OutgoingState::queued, 1);
  const auto held = add_rows(f, 1, OutgoingState::sending, 2)[0];
  f.s.unrecorded_pauses.insert(held);
  auto lost = session_lost(f.s, f.a, 1, {});
  ASSERT_TRUE(lost) << lost.error().fmt();
  f.connect(f.a, 2, 65536, 4);
  auto fx = redrive(f.s, f.t0);
  ASSERT_TRUE(fx) << fx.error().fmt();
  std::size_t asked = 0;
  for (const auto& out : fx->outbox)
    if (const auto* st = std::get_if<ps::TransferStatus>(&out.message); st && st->transfer_id == held) ++asked;
  EXPECT_EQ(asked, 1u);
  for (const auto& o : fx->stream_offers) EXPECT_NE(o.transfer_id, held) << "a row our person paused was offered";
  EXPECT_FALSE(f.s.unrecorded_pauses.count(held));
  const auto row = f.row(held);
  EXPECT_EQ(row.state, OutgoingState::paused);
  EXPECT_TRUE(row.sender_paused);
}

}  // namespace
}  // namespace vantor::transfer::sender::testing
