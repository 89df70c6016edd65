// The database job runner: jobs serialised on the one connection, poisoning, the
// storage observer, closing at stop and jobs left pending when the runtime stops.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <thread>
#include <stdexcept>
#include <vector>

#include "db_fixture.hpp"
#include "dbq/dbq.hpp"
#include "state/db_files.hpp"

namespace vantor::testing {
namespace {

namespace dbq = engine::dbq;
using state::OpenedDb;
using state::StateErrc;

// The order of the members matters. The initialiser of runner calls open(), which needs dir to
// exist, and destruction goes in reverse, so runner is gone before the runtime and the directory.
struct Runner {
  DbDir dir;
  rt::Runtime rt{2, 4};
  std::vector<bool> observed;  // touched only from the test's own coroutine
  dbq::DbRunner runner{open(), std::nullopt};

  store::StateDb open() {
    auto db = state::open_state_db(dir.path(), key_of(7));
    EXPECT_TRUE(db) << db.error().fmt();
    return store::StateDb(std::move(*db));
  }
  // The lambda keeps a pointer to this Runner, so the object must stay where it is once observe()
  // has been called.
  void observe() {
    runner.observer = [this](bool ok) { observed.push_back(ok); };
  }
  // Counts through the job runner like any other job, and blocks the calling thread until the
  // answer is there.
  std::int64_t peers() {
    return *rt::block_on(rt, dbq::run(rt, runner, [](OpenedDb& db) -> store::DbResult<std::int64_t> {
      return query_int(db.connection, "SELECT count(*) FROM peers");
    }));
  }
};

store::DbResult<void> insert_peer(OpenedDb& db, char id) {
  // A transaction per job: interleaved jobs on one connection would nest BEGINs and fail.
  auto tx = store::Transaction::begin(db.connection);
  if (!tx) return unexpected(tx.error());
  // The letter serves twice, as the peer's id and as its key byte: 'a' gives 32 bytes of 0x61.
  // Different letters therefore never collide on the UNIQUE key.
  if (auto r = db.connection.exec_batch(insert_peer_sql(id, id)); !r) return r;
  return tx->commit();
}

TEST(DbJobs, ConcurrentJobsNeverOverlap) {
  Runner t;
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<std::future<bool>> done;
  for (char id = 'a'; id < 'a' + 16; ++id) {
    auto p = std::make_shared<std::promise<bool>>();
    done.push_back(p->get_future());
    auto job = [&, id](OpenedDb& db) -> store::DbResult<void> {
      // fetch_add returns the value before the addition, so anything but 0 means another job was
      // already between the two counters.
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      auto r = insert_peer(db, id);
      inside.fetch_sub(1);
      return r;
    };
    // co_spawn gets the lambda itself and keeps it until the coroutine ends, so its captures stay
    // alive. The promise is shared because std::promise cannot be copied.
    boost::asio::co_spawn(
        t.rt.executor(),
        [&t, job, p]() -> boost::asio::awaitable<void> {
          auto r = co_await dbq::run_write(t.rt, t.runner, job);
          if (!r) ADD_FAILURE() << r.error().fmt();
          p->set_value(r.has_value());
        },
        boost::asio::detached);
  }
  // Waiting for all 16 futures comes first; only then are the overlap count and the number of rows
  // final.
  for (auto& f : done) EXPECT_TRUE(f.get());
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(t.peers(), 16);
}

TEST(DbJobs, AJobThatThrowsPoisonsTheMutexForEveryLaterJob) {
  Runner t;
  t.observe();
  auto thrown = rt::block_on(t.rt, dbq::run(t.rt, t.runner, [](OpenedDb&) -> store::DbResult<int> {
    throw std::runtime_error("half-way");
  }));
  // The exception does not reach the caller. It comes back as an I/O error in the result.
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().fmt(), "I/O error: blocking task failed");
  EXPECT_TRUE(t.observed.empty());  // a worker that delivered nothing is no storage failure

  bool ran = false;
  auto later = rt::block_on(t.rt, dbq::run_write(t.rt, t.runner, [&](OpenedDb& db) {
    ran = true;
    return insert_peer(db, 'a');
  }));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().code(), StateErrc::Io);
  EXPECT_EQ(later.error().fmt(), "I/O error: state.db mutex poisoned");
  EXPECT_FALSE(ran);
  // The refused job counts as a storage failure although its body never ran, so the single false
  // comes from it and not from the job that threw.
  EXPECT_EQ(t.observed, std::vector<bool>{false});

  // Closing at stop goes on regardless.
  EXPECT_TRUE(rt::block_on(t.rt, dbq::open_memory(t.rt, t.runner)));
  // SQLite removes the log when the last connection closes in good order, so its absence shows
  // that the file was closed despite the poisoning.
  EXPECT_FALSE(std::filesystem::exists(t.dir.path() / "state.db-wal"));
}

TEST(DbJobs, ObserverIsRaisedByFailuresAndClearedOnlyByWrites) {
  Runner t;
  t.observe();
  auto fail = rt::block_on(t.rt, dbq::run(t.rt, t.runner, [](OpenedDb& db) -> store::DbResult<void> {
    return db.connection.exec_batch("SELECT * FROM no_such_table");
  }));
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().code(), StateErrc::Database);
  auto read = rt::block_on(t.rt, dbq::run(t.rt, t.runner, [](OpenedDb&) -> store::DbResult<int> { return 1; }));
  EXPECT_TRUE(read);
  auto other = rt::block_on(t.rt, dbq::run(t.rt, t.runner, [](OpenedDb&) -> store::DbResult<int> {
    return unexpected(state::StateError(StateErrc::SecretAuthFailed));
  }));
  EXPECT_FALSE(other);
  auto write = rt::block_on(t.rt, dbq::run_write(t.rt, t.runner, [](OpenedDb& db) { return insert_peer(db, 'w'); }));
  EXPECT_TRUE(write);
  // Of the five jobs only two are observed. The missing table gives false and the successful write
  // gives true; the successful read and the SecretAuthFailed result add nothing. A read that works
  // is therefore no sign that storage has recovered.
  EXPECT_EQ(t.observed, (std::vector<bool>{false, true}));
}

TEST(DbJobs, AfterCloseJobsFindNoTablesButTheKeyStays) {
  Runner t;
  ASSERT_TRUE(rt::block_on(t.rt, dbq::open_memory(t.rt, t.runner)));
  auto r = rt::block_on(t.rt, dbq::run(t.rt, t.runner, [](OpenedDb& db) -> store::DbResult<int> {
    // A lost key would return a different code, so the Database error expected below can only come
    // from the missing table.
    if (db.key()[0] != 7) return unexpected(state::StateError(StateErrc::StateKeyMismatch));
    auto st = db.connection.prepare("SELECT count(*) FROM peers");
    if (!st) return unexpected(st.error());
    return 0;
  }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), StateErrc::Database);
  EXPECT_TRUE(state::remove_db_files(t.dir.db_path()));
}

TEST(DbJobs, StopRunsTheStartedJobToItsEndAndDropsThePendingOne) {
  DbDir dir;
  auto db = state::open_state_db(dir.path(), key_of(7));
  ASSERT_TRUE(db);
  // Lives outside the runtime's block so that it can be examined afterwards. The runner gets a
  // copy that shares the same connection and poison state.
  store::StateDb handle(std::move(*db));
  std::promise<void> started, release;
  auto gate = release.get_future().share();
  std::atomic<bool> second_ran{false};
  {
    rt::Runtime rt(1, 1);
    dbq::DbRunner runner{handle, std::nullopt};
    auto first = [&](OpenedDb& db) {
      started.set_value();
      gate.wait();
      return insert_peer(db, 'a');
    };
    auto second = [&](OpenedDb& db) {
      second_ran = true;
      return insert_peer(db, 'b');
    };
    boost::asio::co_spawn(rt.executor(), dbq::run_write(rt, runner, first), boost::asio::detached);
    // Without this wait the stop could come before the first job has started and drop it as well.
    started.get_future().wait();
    boost::asio::co_spawn(rt.executor(), dbq::run_write(rt, runner, second), boost::asio::detached);
    // stop() joins the pool, so it runs beside us while the first job still waits.
    std::thread stopper([&] { rt.stop(); });
    while (!rt.stopped()) std::this_thread::yield();
    // Released only once the runtime reports that it has stopped. Earlier, the first job could
    // finish in time for the second to start, and the test would prove nothing.
    release.set_value();
    stopper.join();  // the first job has finished
  }
  EXPECT_FALSE(second_ran.load());
  // A job that was dropped before it started does not poison the mutex, so the lock below succeeds
  // and finds the one row committed by the first job.
  EXPECT_FALSE(handle.poisoned());
  auto held = handle.lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(query_int((*held)->connection, "SELECT count(*) FROM peers"), 1);
}

TEST(DbJobs, CloseAndUnlockReleasesTheLockOnlyAfterTheFileIsClosed) {
  TempDir root;
  auto lock = state::lock_engine_file(root.path);
  ASSERT_TRUE(lock);
  auto db = state::open_state_db(root.path, key_of(7));
  ASSERT_TRUE(db);
  rt::Runtime rt(1, 1);
  dbq::DbRunner runner{store::StateDb(std::move(*db)), std::nullopt};
  // The lock is moved in, so the callee decides when it is released. Letting go while the file is
  // still open would allow another engine to claim a database in use.
  rt::block_on(rt, dbq::close_and_unlock(rt, runner, std::move(*lock)));
  EXPECT_FALSE(std::filesystem::exists(root.path / "state.db-wal"));
  // Taking the lock again succeeds only if the first one was released.
  EXPECT_TRUE(state::lock_engine_file(root.path));
}

TEST(DbJobs, DestinationMustBeAnExistingDirectory) {
  TempDir root;
  std::filesystem::create_directory(root.path / "dir");
  write_file(root.path / "file", "x");
  // The link points to a directory and is accepted like one, so the check follows links. A regular
  // file and a missing path both answer false.
  std::filesystem::create_directory_symlink(root.path / "dir", root.path / "link");
  rt::Runtime rt(1, 1);
  EXPECT_TRUE(rt::block_on(rt, dbq::is_existing_directory(rt, (root.path / "dir").string())));
  EXPECT_TRUE(rt::block_on(rt, dbq::is_existing_directory(rt, (root.path / "link").string())));
  EXPECT_FALSE(rt::block_on(rt, dbq::is_existing_directory(rt, (root.path / "file").string())));
  EXPECT_FALSE(rt::block_on(rt, dbq::is_existing_directory(rt, (root.path / "none").string())));
}

}  // namespace
}  // namespace vantor::testing
