// What must reach the disk before state.db's log does runs before every flush of the
// log, whichever way SQLite comes to flush it, and only then; counted where SQLite
// writes, since a killed process keeps the page cache.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "db/counting_vfs.hpp"
#include "db/db_fixture.hpp"
#include "store/log_barrier.hpp"
#include "store/state_db.hpp"

namespace vantor::testing {
namespace {

using store::Connection;

void put(Connection& c, const std::string& key) {
  exec(c, "INSERT OR REPLACE INTO meta(key, value) VALUES ('" + key + "', x'01')");
}
void job(const store::StateDb& db, const std::function<void(Connection&)>& fn) {
  auto held = db.lock();
  ASSERT_TRUE(held);
  fn((**held).connection);
}

struct Opened {
  DbDir dir;
  std::optional<store::StateDb> db;
  Opened() {
    CountingVfs::install();
    CountingVfs::watch(dir.path());
    auto opened = state::open_state_db(dir.path(), key_of(3));
    EXPECT_TRUE(opened) << opened.error().fmt();
    if (opened) db.emplace(std::move(*opened));
  }
  store::LogBarrier& barrier() { return *db->log_barrier(); }
};

struct Case {
  const char* name;
  std::function<void(const store::StateDb&)> run;
  bool flushes_log;
};

const Case cases[] = {
    {"a commit outside a batch", [](const store::StateDb& db) { job(db, [](Connection& c) { put(c, "a"); }); }, true},
    {"a batch holding a durable write",
     [](const store::StateDb& db) {
       store::StateDb::Batch batch(db);
       job(db, [](Connection& c) {
         put(c, "b");
         ASSERT_TRUE(store::durable_write(c));
       });
       ASSERT_TRUE(batch.commit());
     },
     true},
    {"a checkpoint", [](const store::StateDb& db) { job(db, [](Connection& c) { exec(c, "PRAGMA wal_checkpoint(PASSIVE)"); }); },
     true},
    {"a batch of plain writes",
     [](const store::StateDb& db) {
       store::StateDb::Batch batch(db);
       job(db, [](Connection& c) { put(c, "c"); });
       ASSERT_TRUE(batch.commit());
     },
     false},
};

TEST(LogBarrier, RunsBeforeEachFlushOfTheLogAndNotWithout) {
  Opened o;
  ASSERT_TRUE(o.db && o.db->log_barrier());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The checkpoint needs something in the log to copy.
    job(*o.db, [](Connection& c) { put(c, "z"); });
    CountingVfs::reset();
    std::vector<long> ran_at;
    o.barrier().require("/some/folder", [&] {
      ran_at.push_back(CountingVfs::log_flushes());
      return 0;
    });
    k.run(*o.db);
    if (k.flushes_log) {
      ASSERT_EQ(ran_at.size(), 1u);
      EXPECT_EQ(ran_at[0], 0) << "ran after the log was flushed";
      EXPECT_GE(CountingVfs::log_flushes(), 1);
      EXPECT_EQ(o.barrier().due(), 0u);
    } else {
      EXPECT_TRUE(ran_at.empty());
      EXPECT_EQ(CountingVfs::log_flushes(), 0);
      EXPECT_EQ(o.barrier().due(), 1u);
      o.barrier().run();  // leaves nothing for the next case
    }
  }
}

TEST(LogBarrier, OneFlushPerKeyAndWhatComesWhileItRunsWaitsForTheNext) {
  store::LogBarrier b;
  int first = 0, again = 0, late = 0;
  b.require("dir", [&] { return ++first, 0; });
  b.require("dir", [&] { return ++again, 0; });
  b.require("other", [&] {
    b.require("dir", [&] { return ++late, 0; });  // a change made while the flush runs
    return 0;
  });
  EXPECT_EQ(b.run(), 0);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(again, 0);
  EXPECT_EQ(late, 0);
  EXPECT_EQ(b.due(), 1u);
  EXPECT_EQ(b.run(), 0);
  EXPECT_EQ(late, 1);
}

TEST(LogBarrier, AFolderThatCannotBeFlushedStaysDueAndRefusesEveryLogFlushUntilItIsFlushed) {
  Opened o;
  int tries = 0;
  o.barrier().require("/broken", [&] { return ++tries <= 2 ? EIO : 0; });
  auto durable_batch = [&](const char* key) {
    store::StateDb::Batch batch(*o.db);
    job(*o.db, [key](Connection& c) {
      put(c, key);
      ASSERT_TRUE(store::durable_write(c));
    });
    return batch.commit();
  };
  for (const char* key : {"a", "b"}) {
    auto refused = durable_batch(key);
    ASSERT_FALSE(refused) << "told durable while a folder it needs was not flushed";
    ASSERT_TRUE(refused.error().db_error() && refused.error().db_error()->write_refused());
  }
  EXPECT_EQ(tries, 2);
  EXPECT_TRUE(durable_batch("c"));
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(o.barrier().due(), 0u);
}

TEST(LogBarrier, OneBarrierPerDatabaseFile) {
  Opened a, b;
  EXPECT_NE(a.db->log_barrier(), b.db->log_barrier());
  EXPECT_EQ(a.db->log_barrier(), store::log_barrier_for([&] {
              auto held = a.db->lock();
              return (**held).connection.file_name();
            }()));
  auto memory = Connection::open_in_memory();
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->file_name(), "");
}

// One durable batch of one key, its flush left to the group commit.
bool commit_durable(const store::StateDb& db, const std::string& key) {
  store::StateDb::Batch batch(db);
  job(db, [&](Connection& c) {
    put(c, key);
    ASSERT_TRUE(store::durable_write(c));
  });
  auto owed = batch.commit_leaving_flush();
  EXPECT_TRUE(owed) << owed.error().fmt();
  return owed && *owed;
}

// Holds the flush that runs it until let go.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, open = false;
  int hold() {
    std::unique_lock held(m);
    entered = true;
    cv.notify_all();
    cv.wait(held, [&] { return open; });
    return 0;
  }
  void wait_entered() {
    std::unique_lock held(m);
    cv.wait(held, [&] { return entered; });
  }
  void let_go() {
    std::lock_guard held(m);
    open = true;
    cv.notify_all();
  }
};

struct Told {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::uint64_t>> order;  // who, log flushes by then
  void add(const std::string& who, std::uint64_t flushes) {
    std::lock_guard held(m);
    order.emplace_back(who, flushes);
    cv.notify_all();
  }
  void wait_for(std::size_t n) {
    std::unique_lock held(m);
    cv.wait(held, [&] { return order.size() >= n; });
  }
};

TEST(GroupFlush, BatchesCommittedWhileAFlushRunsShareTheNextAndNoneIsToldBeforeItsOwn) {
  Opened o;
  auto* group = o.db->group_flush();
  ASSERT_NE(group, nullptr);
  auto& barrier = o.barrier();
  const auto base = barrier.log_flushes();
  Gate gate;
  Told told;
  auto tell = [&](const char* who) {
    return [&, who](int err) {
      EXPECT_EQ(err, 0) << who;
      told.add(who, barrier.log_flushes() - base);
    };
  };

  ASSERT_TRUE(commit_durable(*o.db, "a"));
  barrier.require("/held", [&] { return gate.hold(); });
  group->after(true, tell("a"));
  gate.wait_entered();  // the flush for a is under way
  ASSERT_TRUE(commit_durable(*o.db, "b"));
  group->after(true, tell("b"));
  ASSERT_TRUE(commit_durable(*o.db, "c"));
  group->after(true, tell("c"));
  group->after(false, tell("plain"));  // rests on rows of b and c
  EXPECT_TRUE(group->pending());
  {
    std::lock_guard held(told.m);
    EXPECT_TRUE(told.order.empty()) << "told before the flush ended";
  }
  gate.let_go();
  told.wait_for(4);
  using P = std::pair<std::string, std::uint64_t>;
  EXPECT_EQ(told.order, (std::vector<P>{{"a", 1}, {"b", 2}, {"c", 2}, {"plain", 2}}));
  EXPECT_EQ(barrier.log_flushes() - base, 2u);
}

TEST(GroupFlush, AFailedFlushIsToldToTheDurableOutcomesItHeld) {
  Opened o;
  auto* group = o.db->group_flush();
  ASSERT_TRUE(commit_durable(*o.db, "a"));
  o.barrier().require("/broken", [] { return EIO; });
  Told told;
  std::vector<int> errs;
  group->after(true, [&](int err) {
    errs.push_back(err);
    told.add("a", 0);
  });
  group->after(false, [&](int err) {
    errs.push_back(err);
    told.add("plain", 0);
  });
  told.wait_for(2);
  EXPECT_EQ(errs, (std::vector<int>{EIO, 0}));
}


// A flush that falls due while a durable commit is on its way waits for that commit
// and takes it along: one flush for both. The hold goes only once its batch is given.
TEST(GroupFlush, AFlushDueWhileACommitIsExpectedWaitsForItAndTakesItAlong) {
  Opened o;
  const auto long_wait = std::chrono::seconds(30);
  store::GroupFlush group(o.db->log_barrier(), {long_wait, long_wait});
  auto& barrier = o.barrier();
  const auto base = barrier.log_flushes();
  Told told;
  auto tell = [&](const char* who) {
    return [&, who](int err) {
      EXPECT_EQ(err, 0) << who;
      told.add(who, barrier.log_flushes() - base);
    };
  };

  auto coming = group.expect();
  ASSERT_TRUE(commit_durable(*o.db, "a"));
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  barrier.require("/probe", [&] {
    std::lock_guard held(m);
    started = true;
    cv.notify_all();
    return 0;
  });
  group.after(true, tell("a"));
  {
    std::unique_lock held(m);
    EXPECT_FALSE(cv.wait_for(held, std::chrono::milliseconds(200), [&] { return started; }))
        << "the flush for a did not wait for the expected commit";
  }
  {
    store::GroupFlush::GivingScope batch;
    ASSERT_TRUE(commit_durable(*o.db, "b"));
    store::GroupFlush::keep_until_given(std::move(coming));
    EXPECT_FALSE(coming);
    group.after(true, tell("b"));
    {
      std::lock_guard held(m);
      EXPECT_FALSE(started) << "the hold went before its batch was given";
    }
  }
  told.wait_for(2);
  using P = std::pair<std::string, std::uint64_t>;
  EXPECT_EQ(told.order, (std::vector<P>{{"a", 1}, {"b", 1}}));
}

// A hold whose commit does not come, or is never let go, delays a flush only so long.
TEST(GroupFlush, AnExpectedCommitThatDoesNotComeHoldsNoFlushForGood) {
  Opened o;
  for (const bool let_go : {true, false}) {
    SCOPED_TRACE(let_go ? "let go without a commit" : "never let go");
    store::GroupFlush group(o.db->log_barrier(),
                            {let_go ? std::chrono::seconds(30) : std::chrono::milliseconds(1),
                             let_go ? std::chrono::seconds(30) : std::chrono::milliseconds(1)});
    auto coming = group.expect();
    ASSERT_TRUE(commit_durable(*o.db, "a"));
    std::promise<int> told;
    auto flushed = told.get_future();
    group.after(true, [&](int err) { told.set_value(err); });
    if (let_go) coming.reset();
    ASSERT_EQ(flushed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(flushed.get(), 0);
  }
}

}  // namespace
}  // namespace vantor::testing
