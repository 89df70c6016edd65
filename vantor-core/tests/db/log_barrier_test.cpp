// The flushes of state.db's log: after one fails, the kernel may have dropped what it
// could not write, so every later flush of the log is refused, whichever way SQLite or
// the group commit comes to it, until a checkpoint that truncates the log and the
// flushes after it have succeeded. Counted where SQLite flushes, since a killed process
// keeps the page cache.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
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

// The group commit's flush of the log, as a test wants it; fdatasync when none is set.
std::function<int(int)>& log_sync_hook() {
  static std::function<int(int)> h;
  return h;
}
int hooked_log_sync(int fd) { return log_sync_hook() ? log_sync_hook()(fd) : ::fdatasync(fd); }
struct HookedLogSync {
  explicit HookedLogSync(std::function<int(int)> h) {
    log_sync_hook() = std::move(h);
    store::LogBarrier::set_log_sync(&hooked_log_sync);
  }
  ~HookedLogSync() {
    store::LogBarrier::set_log_sync(nullptr);
    log_sync_hook() = nullptr;
  }
};
int fail_eio(int) {
  errno = EIO;
  return -1;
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
  // Loses the log: the group commit's next flush fails.
  void lose_log() {
    HookedLogSync failing(&fail_eio);
    job(*db, [](Connection& c) { put(c, "before"); });
    ASSERT_EQ(barrier().flush_log(), EIO);
    ASSERT_TRUE(db->log_lost());
  }
  std::uintmax_t log_size() const { return std::filesystem::file_size(dir.path() / "state.db-wal"); }
};

struct Way {
  const char* name;
  std::function<bool(Connection&, store::LogBarrier&)> flush;  // true: it flushed the log
};

bool committed(const store::DbResult<void>& r) { return r.has_value(); }

const Way ways[] = {
    {"a commit that flushes", [](Connection& c, store::LogBarrier&) { return committed(c.exec_batch(
         "INSERT OR REPLACE INTO meta(key, value) VALUES ('w1', x'01')")); }},
    {"a durable write under relaxed commits",
     [](Connection& c, store::LogBarrier&) {
       if (!c.relax_commits()) return false;
       const bool ok = committed(c.exec_batch("INSERT OR REPLACE INTO meta(key, value) VALUES ('w2', x'01')")) &&
                       committed(store::durable_write(c));
       return c.strict_commits().has_value() && ok;
     }},
    {"the group commit's flush", [](Connection&, store::LogBarrier& b) { return b.flush_log() == 0; }},
    {"a checkpoint",
     [](Connection& c, store::LogBarrier&) {
       return committed(c.exec_batch("PRAGMA wal_checkpoint(PASSIVE)")) && CountingVfs::log_flushes() > 0;
     }},
};

TEST(LostLog, EveryFlushOfTheLogIsRefusedUntilACheckpointTruncatesIt) {
  Opened o;
  ASSERT_TRUE(o.db && o.db->log_barrier());
  auto conn = raw_open(o.dir.db_path());  // no StateDb hold: nothing tries to recover it
  o.lose_log();
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    // Something in the log to copy or flush, committed without a flush of its own.
    exec(conn, "PRAGMA synchronous = NORMAL");
    put(conn, "pending");
    exec(conn, "PRAGMA synchronous = FULL");
    CountingVfs::reset();
    EXPECT_FALSE(w.flush(conn, o.barrier())) << "a flush of the lost log went through";
    EXPECT_EQ(CountingVfs::log_flushes(), 0) << "SQLite's handle of the lost log was flushed";
  }
  ASSERT_EQ(store::recover_log(conn.raw(), o.barrier(), store::LogBarrier::Clock::now()), 0);
  EXPECT_FALSE(o.barrier().lost());
  EXPECT_EQ(o.log_size(), 0u) << "the checkpoint left the log with frames in it";
  EXPECT_GE(CountingVfs::db_flushes(), 1);
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    put(conn, "again");
    EXPECT_TRUE(w.flush(conn, o.barrier()));
  }
  // What was committed while the log was lost is in the database; the commit whose own
  // flush was refused is not.
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM meta WHERE key IN ('before', 'pending', 'w2')"), 3);
}

// The state.db handle tries the recovery itself whenever it is taken, spaced by a
// growing back-off while the checkpoint cannot finish (another writer holds the file here).
TEST(LostLog, AHoldOfTheDatabaseRecoversItWithABackOffWhileItCannot) {
  Opened o;
  o.lose_log();
  auto reader = raw_open(o.dir.db_path());
  exec(reader, "BEGIN IMMEDIATE");  // the checkpoint that truncates must wait for it
  auto conn = raw_open(o.dir.db_path());
  using store::LogBarrier;
  // Made-up times that end before now, so that the hold below finds the next try due.
  auto t = LogBarrier::Clock::now() - std::chrono::minutes(1);
  std::vector<LogBarrier::Clock::duration> waits;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(o.barrier().recovery_due(t));
    EXPECT_NE(store::recover_log(conn.raw(), o.barrier(), t), 0);
    EXPECT_TRUE(o.barrier().lost());
    auto wait = std::chrono::milliseconds(0);
    while (!o.barrier().recovery_due(t + wait)) wait += std::chrono::milliseconds(10);
    waits.push_back(wait);
    t += wait;
  }
  EXPECT_EQ(o.barrier().recovery_attempts(), 6u);
  // Each wait is at least the last (within its jitter), and none goes past the longest.
  for (std::size_t i = 1; i < waits.size(); ++i) EXPECT_GE(waits[i] * 2, waits[i - 1]);
  EXPECT_LE(waits.back(), store::LOG_RECOVERY_LONGEST_WAIT * (1 + store::LOG_RECOVERY_JITTER) +
                              std::chrono::milliseconds(10));
  EXPECT_GT(waits.back(), waits.front());
  exec(reader, "COMMIT");
  // The next hold brings the log back, and commits flush again.
  {
    auto held = o.db->lock();
    ASSERT_TRUE(held);
  }
  EXPECT_FALSE(o.barrier().lost());
  EXPECT_EQ(o.barrier().recovery_attempts(), 7u);
  EXPECT_EQ(o.log_size(), 0u);
  CountingVfs::reset();
  job(*o.db, [](Connection& c) { put(c, "after"); });
  EXPECT_GE(CountingVfs::log_flushes(), 1);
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
  int flushes = 0;
  HookedLogSync held([&](int fd) {
    if (++flushes == 1) gate.hold();  // the flush for a, held
    return ::fdatasync(fd);
  });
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
  HookedLogSync failing(&fail_eio);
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
  HookedLogSync probe([&](int fd) {
    {
      std::lock_guard held(m);
      started = true;
      cv.notify_all();
    }
    return ::fdatasync(fd);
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
