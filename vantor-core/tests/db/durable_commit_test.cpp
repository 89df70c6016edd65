// Which commits of the engine's connection flush the log: each one outside a batch of
// jobs; in a batch only the commit of one holding a write marked durable, once for the
// batch and before the commit returns. Counted at the file system SQLite writes through.
#include <gtest/gtest.h>

#include <functional>

#include "db/counting_vfs.hpp"
#include "db/db_fixture.hpp"
#include "store/state_db.hpp"

namespace vantor::testing {
namespace {

using store::Connection;

// Runs a table of small scenarios against one opened state database and compares the log flushes
// each causes with an expected count. Writes go through a short-lived hold of the connection,
// either plain or followed by a durable mark. The scenarios share one database and one counter;
// the counter is reset before each, and keys repeat between them, which the replacing insert
// allows.
void put(Connection& c, const std::string& key) {
  exec(c, "INSERT OR REPLACE INTO meta(key, value) VALUES ('" + key + "', x'01')");
}
// The mark is a separate call after the write, on the same connection. A failed assertion here
// leaves only this helper, so the scenario around it goes on.
void put_durable(Connection& c, const std::string& key) {
  put(c, key);
  auto d = store::durable_write(c);
  ASSERT_TRUE(d) << d.error().fmt();
}
// One job of a batch: its own hold of the connection, as a store operation takes it.
void job(const store::StateDb& db, const std::function<void(Connection&)>& fn) {
  // The hold is a local, so it ends when this returns; three jobs in a batch are three holds, not
  // one.
  auto held = db.lock();
  ASSERT_TRUE(held);
  fn((**held).connection);
}

struct Case {
  const char* name;
  std::function<void(const store::StateDb&)> run;
  long flushes;
};

const Case cases[] = {
    {"a statement outside a batch", [](const store::StateDb& db) { job(db, [](Connection& c) { put(c, "a"); }); }, 1},
    {"a batch of plain jobs",
     [](const store::StateDb& db) {
       store::StateDb::Batch batch(db);
       for (const char* k : {"a", "b", "c"}) job(db, [k](Connection& c) { put(c, k); });
       ASSERT_TRUE(batch.commit());
     },
     0},
    {"a batch of jobs, two of them durable, one in a savepoint",
     [](const store::StateDb& db) {
       store::StateDb::Batch batch(db);
       job(db, [](Connection& c) { put_durable(c, "a"); });
       job(db, [](Connection& c) { put(c, "b"); });
       job(db, [](Connection& c) {
         // The mark is made inside the inner transaction and has to outlast its commit, because
         // only the batch's commit may flush for it.
         auto tx = store::Transaction::begin(c);
         ASSERT_TRUE(tx);
         put_durable(c, "c");
         ASSERT_TRUE(tx->commit());
       });
       // The final count of 1 could not tell when the flush came; a zero here pins it to the
       // commit below.
       EXPECT_EQ(CountingVfs::log_flushes(), 0) << "flushed before the batch's commit";
       ASSERT_TRUE(batch.commit());
     },
     1},
    {"a plain statement after a batch: strict again",
     [](const store::StateDb& db) {
       {
         // This batch ends through its destructor, without a commit call; the one expected flush
         // belongs to b.
         store::StateDb::Batch batch(db);
         job(db, [](Connection& c) { put(c, "a"); });
       }
       job(db, [](Connection& c) { put(c, "b"); });
     },
     1},
    {"batches back to back, then a plain statement, a batch and a plain statement",
     [](const store::StateDb& db) {
       for (const char* k : {"a", "b"}) {
         store::StateDb::Batch batch(db);
         job(db, [k](Connection& c) { put(c, k); });
       }
       // Checked midway because the total cannot say who flushed. The expected 2 are c and e, with
       // nothing for a, b and d.
       EXPECT_EQ(CountingVfs::log_flushes(), 0) << "a batch after a batch flushed";
       job(db, [](Connection& c) { put(c, "c"); });
       {
         store::StateDb::Batch batch(db);
         job(db, [](Connection& c) { put(c, "d"); });
       }
       job(db, [](Connection& c) { put(c, "e"); });
     },
     2},
    {"a durable write in the batch after a batch",
     [](const store::StateDb& db) {
       {
         store::StateDb::Batch batch(db);
         job(db, [](Connection& c) { put(c, "a"); });
       }
       store::StateDb::Batch batch(db);
       job(db, [](Connection& c) { put_durable(c, "b"); });
       ASSERT_TRUE(batch.commit());
     },
     1},
    {"the close's hold after a batch: strict again",
     [](const store::StateDb& db) {
       {
         store::StateDb::Batch batch(db);
         job(db, [](Connection& c) { put(c, "a"); });
       }
       auto held = db.lock_ignoring_poison();
       // Checked before the write, since a connection still relaxed would commit b without a
       // flush.
       EXPECT_FALSE((*held).connection.commits_relaxed());
       put((*held).connection, "b");
     },
     1},
};

TEST(DurableCommits, OnlyCommitsHoldingADurableWriteFlushTheLog) {
  // Comes before the open, because SQLite ties a connection to its file system layer when it is
  // opened.
  CountingVfs::install();
  DbDir dir;
  CountingVfs::watch(dir.path());
  auto opened = state::open_state_db(dir.path(), key_of(3));
  ASSERT_TRUE(opened) << opened.error().fmt();
  const store::StateDb db(std::move(*opened));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CountingVfs::reset();
    k.run(db);
    EXPECT_EQ(CountingVfs::log_flushes(), k.flushes);
  }
}

}  // namespace
}  // namespace vantor::testing
