// Jobs that queue for a half while it is held run under the next holder in one shared
// transaction: one commit for all, each job's own result, and no job told it succeeded
// when its writes did not reach the disk.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "xferjobs/store_fixture.hpp"

namespace vantor::testing {
namespace {

namespace te = transfer::engine;
using engine::EngineError;
using JobOut = Result<int, EngineError>;

struct Queued : StoreFixture {
  int commits = 0;

  Queued() {
    auto held = f.db.lock();
    auto& c = (**held).connection;
    EXPECT_TRUE(c.exec_batch("CREATE TABLE scratch (x INTEGER NOT NULL) STRICT"));
    ::sqlite3_commit_hook(c.raw(), [](void* n) { return ++*static_cast<int*>(n), 0; }, &commits);
  }
  ~Queued() {
    auto held = f.db.lock_ignoring_poison();
    ::sqlite3_commit_hook((*held).connection.raw(), nullptr, nullptr);
  }

  // Starts every job while the test holds the receiver half, waits until all are queued,
  // then lets go: the first task to take the half runs them all.
  template <class Op>
  std::vector<JobOut> run_queued(std::vector<Op> ops) {
    std::vector<std::future<JobOut>> outs;
    {
      auto half = store->receiver.lock();
      EXPECT_TRUE(half);
      for (auto& op : ops)
        outs.push_back(boost::asio::co_spawn(rt.executor(), te::run_receiver_job(rt, store, std::move(op)),
                                             boost::asio::use_future));
      for (int i = 0; i < 500 && waiting() < ops.size(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_EQ(waiting(), ops.size());
      commits = 0;
    }
    std::vector<JobOut> got;
    for (auto& o : outs) got.push_back(o.get());
    return got;
  }
  std::size_t waiting() {
    std::lock_guard held(store->receiver_jobs.mutex);
    return store->receiver_jobs.waiting.size();
  }
  // What another connection reads from the file: only what was committed.
  std::vector<std::int64_t> committed() {
    auto c = store::Connection::open((f.sdb.dir.path() / "state.db").string(), store::OpenMode::read_only);
    EXPECT_TRUE(c);
    std::vector<std::int64_t> xs;
    auto st = c->prepare("SELECT x FROM scratch ORDER BY x");
    EXPECT_TRUE(st);
    auto walked = st->for_each_row([&](const store::Statement& s) -> store::DbResult<void> {
      xs.push_back(*s.column_int64(0));
      return {};
    });
    EXPECT_TRUE(walked);
    return xs;
  }
};

JobOut insert(ReceiverState& rs, int x) {
  auto held = rs.db.lock();
  if (!held) return unexpected(EngineError::io_other(held.error().fmt()));
  if (!(**held).connection.exec_batch("INSERT INTO scratch VALUES (" + std::to_string(x) + ")"))
    return unexpected(EngineError::io_other("insert failed"));
  return x;
}

using Op = std::function<JobOut(ReceiverState&)>;

TEST(GroupCommit, QueuedJobsShareOneCommitAndAFailedJobKeepsItsOwnErrorAndTheOthersWrites) {
  Queued q;
  std::vector<Op> ops;
  for (int i = 1; i <= 5; ++i) {
    if (i == 3) {
      // Stores a row, then fails: as alone, its row stays and its error is its own.
      ops.push_back([](ReceiverState& rs) -> JobOut {
        if (auto r = insert(rs, 3); !r) return r;
        return unexpected(EngineError::io_other("job three failed"));
      });
    } else {
      ops.push_back([i](ReceiverState& rs) { return insert(rs, i); });
    }
  }
  auto got = q.run_queued(std::move(ops));
  EXPECT_EQ(q.commits, 1);
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    if (i == 3) {
      ASSERT_FALSE(got[2]);
      EXPECT_EQ(got[2].error().fmt(), "I/O error: job three failed");
    } else {
      ASSERT_TRUE(got[i - 1]);
      EXPECT_EQ(*got[i - 1], i);
    }
  }
  EXPECT_EQ(q.committed(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

TEST(GroupCommit, JobsWhoseSharedTransactionWasRolledBackAreToldSo) {
  Queued q;
  std::vector<Op> ops;
  ops.push_back([](ReceiverState& rs) { return insert(rs, 1); });
  // Stands in for SQLite rolling the transaction back by itself after a failed write.
  ops.push_back([](ReceiverState& rs) -> JobOut {
    if (auto r = insert(rs, 2); !r) return r;
    auto held = rs.db.lock();
    if (!(**held).connection.exec_batch("ROLLBACK")) return unexpected(EngineError::io_other("no transaction"));
    return 2;
  });
  ops.push_back([](ReceiverState& rs) { return insert(rs, 3); });
  auto got = q.run_queued(std::move(ops));
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(got[i]);
    EXPECT_NE(got[i].error().fmt().find("rolled back"), std::string::npos) << got[i].error().fmt();
  }
  ASSERT_TRUE(got[2]);
  EXPECT_EQ(q.committed(), (std::vector<std::int64_t>{3}));
}

TEST(GroupCommit, AJobThatThrowsInAnotherHoldersRunFailsAloneAndPoisonsTheHalf) {
  Queued q;
  std::vector<Op> ops;
  ops.push_back([](ReceiverState& rs) { return insert(rs, 1); });
  ops.push_back([](ReceiverState& rs) -> JobOut {
    if (auto r = insert(rs, 2); !r) return r;
    throw std::runtime_error("boom");
  });
  ops.push_back([](ReceiverState& rs) { return insert(rs, 3); });
  auto got = q.run_queued(std::move(ops));
  ASSERT_TRUE(got[0]);
  ASSERT_FALSE(got[1]);
  EXPECT_EQ(got[1].error().fmt(), "I/O error: blocking task failed");
  ASSERT_FALSE(got[2]);
  EXPECT_EQ(got[2].error().fmt(), "I/O error: transfer mutex poisoned");
  EXPECT_EQ(q.committed(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(q.waiting() == 0);
}

TEST(GroupCommit, JobsQueuedBehindAHeldHalfLeaveTheOtherPoolThreadsFree) {
  Queued q;
  std::vector<std::future<JobOut>> outs;
  std::future<std::optional<int>> probe;
  {
    auto half = q.store->receiver.lock();
    ASSERT_TRUE(half);
    // More jobs than the pool has threads, all waiting for the half.
    for (int i = 1; i <= 4; ++i) {
      Op op = [i](ReceiverState& rs) { return insert(rs, i); };
      outs.push_back(boost::asio::co_spawn(q.rt.executor(), te::run_receiver_job(q.rt, q.store, std::move(op)),
                                           boost::asio::use_future));
    }
    for (int i = 0; i < 500 && q.waiting() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(q.waiting(), 4u);
    // A part-file flush or a read must still find a pool thread while the half is held.
    auto other = [&q]() -> boost::asio::awaitable<std::optional<int>> {
      co_return co_await rt::blocking(q.rt, [] { return 7; });
    };
    probe = boost::asio::co_spawn(q.rt.executor(), other(), boost::asio::use_future);
    ASSERT_EQ(probe.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(probe.get(), std::optional<int>(7));
    q.commits = 0;
  }
  for (int i = 1; i <= 4; ++i) {
    auto got = outs[i - 1].get();
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(*got, i);
  }
  EXPECT_EQ(q.commits, 1);
  EXPECT_EQ(q.committed(), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST(GroupCommit, AJobAheadOfTheBatchsFirstWriteIsToldWithoutWaitingForItsCommit) {
  Queued q;
  std::promise<void> release_writer;
  auto writer_may_go = release_writer.get_future().share();
  std::vector<Op> ops;
  ops.push_back([](ReceiverState&) -> JobOut { return 1; });  // reads nothing uncommitted
  // Holds the batch open after its write until the test lets it go.
  ops.push_back([writer_may_go](ReceiverState& rs) -> JobOut {
    auto r = insert(rs, 2);
    writer_may_go.wait();
    return r;
  });
  std::vector<std::future<JobOut>> outs;
  {
    auto half = q.store->receiver.lock();
    ASSERT_TRUE(half);
    for (auto& op : ops)
      outs.push_back(boost::asio::co_spawn(q.rt.executor(), te::run_receiver_job(q.rt, q.store, std::move(op)),
                                           boost::asio::use_future));
    for (int i = 0; i < 500 && q.waiting() < ops.size(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(q.waiting(), ops.size());
  }
  const bool first_told = outs[0].wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release_writer.set_value();
  EXPECT_TRUE(first_told);
  for (int i = 1; i <= 2; ++i) {
    auto got = outs[i - 1].get();
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(*got, i);
  }
  EXPECT_EQ(q.committed(), (std::vector<std::int64_t>{2}));
}

// Blocking work and the job that records its result: one pool thread does both, so
// nothing is handed back to an io thread and out to the pool again in between.
using AfterOp = std::function<JobOut(ReceiverState&, std::optional<int>)>;

TEST(JobAfterWork, TheJobRunsWithTheWorksResultWhileTheIoThreadIsBusy) {
  Queued q;
  std::promise<void> io_held, recorded, release_io;
  auto io_is_held = io_held.get_future().share();
  auto recorded_now = recorded.get_future();
  auto io_may_go = release_io.get_future().share();
  std::function<int()> work = [io_is_held] {
    io_is_held.wait();
    return 5;
  };
  AfterOp op = [&recorded](ReceiverState& rs, std::optional<int> w) -> JobOut {
    auto r = w ? insert(rs, *w) : JobOut(unexpected(EngineError::io_other("no result")));
    recorded.set_value();
    return r;
  };
  auto out = boost::asio::co_spawn(q.rt.executor(), te::run_receiver_job_after(q.rt, q.store, std::move(work), std::move(op)),
                                   boost::asio::use_future);
  // The runtime's only io thread stays busy from before the work ends until the job has
  // run: a job that needed the io thread after the work would not run in that time.
  boost::asio::post(q.rt.executor(), [&io_held, io_may_go] {
    io_held.set_value();
    io_may_go.wait();
  });
  const bool ran = recorded_now.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release_io.set_value();
  EXPECT_TRUE(ran);
  auto got = out.get();
  ASSERT_TRUE(got) << got.error().fmt();
  EXPECT_EQ(*got, 5);
  EXPECT_EQ(q.committed(), (std::vector<std::int64_t>{5}));
}

TEST(JobAfterWork, WorkThatThrowsHandsTheJobNoResult) {
  Queued q;
  std::function<int()> work = []() -> int { throw std::runtime_error("flush failed"); };
  AfterOp op = [](ReceiverState& rs, std::optional<int> w) -> JobOut { return w ? insert(rs, *w) : insert(rs, -1); };
  auto got = q.wait(te::run_receiver_job_after(q.rt, q.store, std::move(work), std::move(op)));
  ASSERT_TRUE(got) << got.error().fmt();
  EXPECT_EQ(*got, -1);
  EXPECT_EQ(q.committed(), (std::vector<std::int64_t>{-1}));
}

TEST(JobAfterWork, QueuedWhileTheHalfIsDrainedItJoinsThatBatchsCommit) {
  Queued q;
  std::vector<std::future<JobOut>> outs;
  {
    auto half = q.store->receiver.lock();
    ASSERT_TRUE(half);
    Op first = [](ReceiverState& rs) { return insert(rs, 1); };
    outs.push_back(boost::asio::co_spawn(q.rt.executor(), te::run_receiver_job(q.rt, q.store, std::move(first)),
                                         boost::asio::use_future));
    for (int i = 0; i < 500 && q.waiting() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::function<int()> work = [] { return 2; };
    AfterOp op = [](ReceiverState& rs, std::optional<int> w) { return insert(rs, w.value_or(0)); };
    outs.push_back(boost::asio::co_spawn(q.rt.executor(),
                                         te::run_receiver_job_after(q.rt, q.store, std::move(work), std::move(op)),
                                         boost::asio::use_future));
    for (int i = 0; i < 500 && q.waiting() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(q.waiting(), 2u);
    q.commits = 0;
  }
  for (int i = 1; i <= 2; ++i) {
    auto got = outs[i - 1].get();
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(*got, i);
  }
  EXPECT_EQ(q.commits, 1);
  EXPECT_EQ(q.committed(), (std::vector<std::int64_t>{1, 2}));
}

}  // namespace
}  // namespace vantor::testing
