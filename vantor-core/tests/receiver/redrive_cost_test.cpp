// What the receiving side's re-drive pass reads: offers waiting for our person pile up
// while the pass runs every few seconds, and only the rows that may need a word (paused
// with no person's reason, or a stream gone silent) are worth reading.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "receiver/receiver_fixture.hpp"

namespace vantor::testing {
namespace {

namespace rx = transfer::receiver;
using namespace std::chrono_literals;

// VM steps run on the connection since the last call, summed over its statements.
std::uint64_t steps_since_last(store::StateDb& db) {
  auto held = db.lock();
  EXPECT_TRUE(held);
  if (!held) return 0;
  sqlite3* raw = (**held).connection.raw();
  std::uint64_t sum = 0;
  for (sqlite3_stmt* st = sqlite3_next_stmt(raw, nullptr); st; st = sqlite3_next_stmt(raw, st))
    sum += static_cast<std::uint64_t>(sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 1));
  return sum;
}

struct Pass {
  std::uint64_t steps = 0;
  std::size_t resumes = 0;
};

// One accepted row whose offer never came (it waits on the sender), beside `waiting`
// offers that wait for our person; the pass once that row is due.
Pass pass_beside(int waiting) {
  ReceiverFixture f;
  const StreamKey s{1, 1};
  f.rs.streams.insert(s.session_id, transfer::PeerLimits{});
  f.offer(s, ReceiverFixture::offer_of(1, bytes_of(10'000)));
  EXPECT_TRUE(rx::accept(f.rs, f.peer, id16(1), (f.dir.path / "received").string()));
  f.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(waiting) +
         ") INSERT INTO incoming_transfers (peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, "
         "chunk_size, part_id, state, created_at, updated_at, last_activity_at, expires_at) SELECT '" +
         f.peer + "', randomblob(16), 'w' || i || '.bin', 10, 1, zeroblob(32), 4096, randomblob(16), "
                  "'pending_accept', 1, 1, 1, 9000000000000 FROM n");
  f.clock->now += 10'000;  // what changed the accepted row had time to arrive
  steps_since_last(f.db);
  auto fx = rx::redrive(f.rs, f.t0 + 10s, {f.peer});
  EXPECT_TRUE(fx) << fx.error().fmt();
  Pass out;
  out.steps = steps_since_last(f.db);
  if (fx) out.resumes = sent_of(*fx).resumes_to_peer.size();
  return out;
}

TEST(RedriveCost, OffersWaitingForOurPersonAddNothingToAPass) {
  constexpr int WAITING = 2000;
  const auto alone = pass_beside(1);
  const auto among = pass_beside(WAITING);
  EXPECT_EQ(alone.resumes, 1u);
  EXPECT_EQ(among.resumes, 1u) << "the row waiting on the sender was not asked among the others";
  EXPECT_LT(among.steps, alone.steps + WAITING / 20)
      << "steps beside " << WAITING << " waiting offers: " << among.steps << ", beside one: " << alone.steps;
}

}  // namespace
}  // namespace vantor::testing
