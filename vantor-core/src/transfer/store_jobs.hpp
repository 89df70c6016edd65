#pragma once
// The transfer store and its jobs: two halves, each behind its own "transfer mutex",
// and the runner that locks one half on the blocking pool, runs one operation on it
// and hands the result back. Lock order: a half, then the StateDb mutex; no job holds
// both halves, and nothing is held across a suspension point.
//
// Group commit: jobs that queue for a half while it is held are run by the next holder
// one after another, and their statements share one transaction. Each job's result is
// its own and is handed back only after that commit, so nothing a job reports reaches a
// peer before its rows are on disk; a job that runs before anything of its batch is
// written reads only what earlier batches committed, and is handed back as soon as their
// flushes have come. After a failed flush of state.db's log, committed is not
// durable: until the log is recovered (store/log_barrier.hpp), every job that read or
// wrote rows, but a local read, is told its write was refused, so no answer (an ACK, a
// FIN, a state told to the peer) rests on rows a power cut may take. A job that fails keeps
// what it stored, as it would alone; should SQLite roll the shared transaction back,
// every job whose writes went with it is told so instead of succeeding.
//
// Only one blocking-pool thread at a time drains a half's queue; a job queued behind it
// waits as a suspended task, not on a pool thread. Otherwise every pool thread could
// sit on the half's mutex through a commit's flush while part-file flushes, reads and
// promotions wait for a thread.
//
//   auto op = [id](receiver::ReceiverState& rs) { return receiver::get(rs, id); };
//   auto row = co_await run_receiver_job(rt, store, std::move(op));
//
// Name the operation before the co_await (GCC 12 destroys a lambda temporary inside a
// co_await expression twice).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "dbq/dbq.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "transfer/receiver_state.hpp"
#include "transfer/rows.hpp"
#include "transfer/sender_state.hpp"
#include "util/named_mutex.hpp"

namespace vantor::transfer::engine {

constexpr std::string_view TRANSFER_MUTEX = "transfer mutex";

// One job waiting for its half: run by whichever job holds the half next.
template <class Half>
struct QueuedJob {
  virtual ~QueuedJob() = default;
  virtual void run(Half& half) = 0;                       // runs the operation, keeps its result
  virtual void lose(::vantor::engine::EngineError e) = 0;  // a kept success becomes this error
  // Written by the holder that ran it (or refused it), read by the job's own task after
  // `finished` has fired.
  bool done = false;
  // Writes nothing and tells no peer: it runs only at the start of a batch, on committed
  // rows, so that a commit or flush refused to the writes before it cannot take its
  // answer along, and a lost log does not refuse it.
  bool read_only = false;
  bool read_rows = false;  // it read or wrote state.db (a job on memory alone did not)
  std::exception_ptr thrown;
  std::optional<::vantor::engine::EngineError> refused;  // never ran: the half's lock failed
  rt::Reply<bool> finished;  // sent once the job's outcome is final, after its commit
};

template <class Half>
struct JobQueue {
  std::mutex mutex;  // guards `waiting` and `draining`
  std::deque<std::shared_ptr<QueuedJob<Half>>> waiting;
  bool draining = false;  // one task's pool thread is running, or about to run, the queue
};

// How many queued jobs one holder runs before it commits and lets go.
constexpr std::size_t MAX_JOBS_PER_COMMIT = 64;

struct TransferStore {
  TransferStore(receiver::ReceiverState r, sender::SenderState s, bool browser)
      : receiver(TRANSFER_MUTEX, std::move(r)), sender(TRANSFER_MUTEX, std::move(s)), browser_engine(browser) {}

  Mutexed<receiver::ReceiverState> receiver;
  Mutexed<sender::SenderState> sender;
  JobQueue<receiver::ReceiverState> receiver_jobs;
  JobQueue<sender::SenderState> sender_jobs;
  // Set by the first job that stops at a crash point; never cleared.
  std::atomic<bool> halted{false};
  bool browser_engine = false;
  // Set while the maintenance task sleeps because neither half holds anything that
  // falls due by time alone: the first job to finish after that may have changed so,
  // and wakes it. The task sets the flag before it looks at the halves, and a job
  // finishes after its change, so one of the two sees the other.
  std::atomic<bool> maintenance_quiet{false};
  std::function<void()> wake_maintenance;  // set once, before any job runs
  void job_finished() {
    if (maintenance_quiet.load() && maintenance_quiet.exchange(false) && wake_maintenance) wake_maintenance();
  }
};
using TransferStorePtr = std::shared_ptr<TransferStore>;

// The held half, or Io "transfer mutex poisoned".
template <class T>
Result<typename Mutexed<T>::Ref, ::vantor::engine::EngineError> lock_store(Mutexed<T>& half) {
  auto held = half.lock();
  if (!held) return unexpected(::vantor::engine::EngineError::io_other(held.error().text));
  return std::move(*held);
}

namespace detail {

template <class Half, class Op>
using JobResult = std::invoke_result_t<Op&, Half&>;

template <class Half, class Op>
struct JobOf final : QueuedJob<Half> {
  using R = JobResult<Half, Op>;
  explicit JobOf(Op o) : op(std::move(o)) {}
  void run(Half& half) override { result.emplace(op(half)); }
  void lose(::vantor::engine::EngineError e) override {
    if (result && *result) result.emplace(unexpected(std::move(e)));
  }
  Op op;
  std::optional<R> result;
};

inline ::vantor::engine::EngineError log_flush_failed(int err) {
  return ::vantor::engine::EngineError::database(
      state::DbError::flush_failed("state.db's log could not be flushed: " + IoError::from_errno(err).text()));
}

// While the log is lost, what a job read or wrote rests on rows that may not be on disk:
// every such job but a local read is refused, and settling falls due for it. A job on
// memory alone (dropping a stream's entry) goes on.
template <class Job>
void refuse_if_log_lost(const ::vantor::store::LogBarrier* log, const std::vector<std::shared_ptr<Job>>& jobs) {
  if (!log || !log->lost()) return;
  for (auto& j : jobs)
    if (!j->read_only && j->read_rows) j->lose(log_flush_failed(EIO));
}

// Runs the waiting jobs of a half the caller holds, in queue order, with one StateDb
// hold and one commit for the lot (at most MAX_JOBS_PER_COMMIT of them), then tells
// each of them it is finished; a job before the batch's first write is told at once.
// False once the queue was found empty.
template <class Half>
bool run_waiting(Half& half, NamedMutex& half_mutex, JobQueue<Half>& queue) {
  std::vector<std::shared_ptr<QueuedJob<Half>>> ran;     // to be told, in order
  std::vector<std::shared_ptr<QueuedJob<Half>>> in_tx;  // whose writes the open transaction holds
  bool more = true;
  bool owed = false;  // the batch's durable writes wait for the group commit's flush
  ::vantor::store::GroupFlush* const group = half.db.group_flush();
  // What the jobs hold for the group's next flush goes once the batch has been given.
  ::vantor::store::GroupFlush::GivingScope giving;
  {
    ::vantor::store::StateDb::Batch batch(half.db);
    for (std::size_t n = 0; n < MAX_JOBS_PER_COMMIT; ++n) {
      std::shared_ptr<QueuedJob<Half>> next;
      {
        std::lock_guard held(queue.mutex);
        if (queue.waiting.empty()) {
          more = false;
          break;
        }
        if (queue.waiting.front()->read_only && batch.wrote()) break;  // the next batch's first
        next = std::move(queue.waiting.front());
        queue.waiting.pop_front();
      }
      ran.push_back(next);
      const auto lent = batch.lends();
      try {
        next->run(half);
        next->read_rows = batch.lends() != lent;
      } catch (...) {
        // As a lone job leaving by an exception would: what it stored stays, the half is
        // poisoned, its own task fails, and the jobs still queued find the half poisoned.
        next->thrown = std::current_exception();
        next->done = true;
        half_mutex.poison();
        break;
      }
      next->done = true;
      in_tx.push_back(std::move(next));
      if (batch.release_if_lost()) {
        for (auto& j : in_tx) j->lose(::vantor::transfer::store::from_db(::vantor::store::StateDb::Batch::lost_error()));
        in_tx.clear();
      } else if (!batch.wrote()) {
        // Nothing of this batch is written yet, so these results read only what earlier
        // batches committed: they need not wait for the flush of what later jobs write
        // (unless an earlier batch's flush is still to come, or failed: then nothing
        // overtakes it).
        if (!group || (!group->pending() && !half.db.log_lost())) {
          for (auto& j : in_tx) j->finished.send(true);
          std::erase_if(ran, [&](const auto& j) { return std::find(in_tx.begin(), in_tx.end(), j) != in_tx.end(); });
        }
        in_tx.clear();
      }
    }
    if (group) {
      auto c = batch.commit_leaving_flush();
      if (!c) {
        for (auto& j : in_tx) j->lose(::vantor::transfer::store::from_db(c.error()));
      } else {
        owed = *c;
      }
    } else if (auto c = batch.commit(); !c) {
      for (auto& j : in_tx) j->lose(::vantor::transfer::store::from_db(c.error()));
    }
  }
  // The flush runs on the group commit's own thread: the next batch runs while it is on
  // its way, and the batches that commit meanwhile share the next one.
  if (group && (owed || group->pending())) {
    // The log's own handle, not the database's: the connection must not outlive its owner here.
    group->after(owed, [ran = std::move(ran), in_tx = std::move(in_tx), log = half.db.log_barrier()](int err) {
      // A failed flush refuses the batch's writes as a failed commit would: what they
      // promise is not told, and the settling pass after refused writes falls due.
      if (err != 0)
        for (auto& j : in_tx) j->lose(log_flush_failed(err));
      refuse_if_log_lost(log.get(), ran);
      for (auto& j : ran) j->finished.send(true);
    });
    return more;
  }
  refuse_if_log_lost(half.db.log_barrier().get(), ran);
  for (auto& j : ran) j->finished.send(true);
  return more;
}

// Hands every queued job the error `e` without running it.
template <class Half>
void refuse_waiting(JobQueue<Half>& queue, const ::vantor::engine::EngineError& e) {
  std::deque<std::shared_ptr<QueuedJob<Half>>> left;
  {
    std::lock_guard held(queue.mutex);
    left.swap(queue.waiting);
  }
  for (auto& j : left) {
    j->refused = e;
    j->finished.send(true);
  }
}

// Queues `job` behind the half; true when no one drains the queue, so the caller must.
template <class Half>
bool queue_job(JobQueue<Half>& queue, std::shared_ptr<QueuedJob<Half>> job) {
  std::lock_guard held(queue.mutex);
  queue.waiting.push_back(std::move(job));
  return !std::exchange(queue.draining, true);
}

// The drainer's pool thread: runs the queue until it is empty. The half is let go
// between commits, so a reader that locks it directly gets its turn.
template <class Half>
void drain(Mutexed<Half>& half, JobQueue<Half>& queue) {
  auto& mutex = half.mutex();
  for (;;) {
    {
      auto held = lock_store(half);
      if (!held) {
        refuse_waiting(queue, held.error());
      } else if (run_waiting(**held, mutex, queue) && !mutex.poisoned()) {
        continue;
      }
    }
    if (mutex.poisoned())
      refuse_waiting(queue, ::vantor::engine::EngineError::io_other(mutex.name() + " poisoned"));
    std::lock_guard held(queue.mutex);
    if (queue.waiting.empty()) {
      queue.draining = false;
      return;
    }
  }
}

// The drain as a pool job of its own, so the job that started it is handed back as
// soon as its own batch is, not when the queue runs dry. A pool that stops and drops it
// unrun leaves the queued jobs unanswered, which they read as "blocking task failed".
template <class Half>
class DrainJob {
 public:
  DrainJob(TransferStorePtr store, Mutexed<Half> TransferStore::*half, JobQueue<Half> TransferStore::*queue)
      : store_(std::move(store)), half_(half), queue_(queue) {}
  DrainJob(DrainJob&& o) noexcept
      : store_(std::move(o.store_)), half_(o.half_), queue_(o.queue_), armed_(std::exchange(o.armed_, false)) {}
  DrainJob& operator=(DrainJob&&) = delete;
  ~DrainJob() {
    if (!armed_) return;
    auto& q = (*store_).*queue_;
    std::deque<std::shared_ptr<QueuedJob<Half>>> left;
    {
      std::lock_guard held(q.mutex);
      left.swap(q.waiting);
      q.draining = false;
    }
    for (auto& j : left) j->finished = rt::Reply<bool>{};
  }
  void operator()() {
    armed_ = false;
    drain((*store_).*half_, (*store_).*queue_);
  }

 private:
  TransferStorePtr store_;
  Mutexed<Half> TransferStore::*half_;
  JobQueue<Half> TransferStore::*queue_;
  bool armed_ = true;
};

// A job whose operation takes the result of blocking work done just before it: that
// work runs on a pool thread, which then queues the job itself and, when no one drains
// the half, drains it at once. One hand-off to the pool instead of two, and no io
// thread woken in between. The work's result is empty when it threw (logged).
template <class Half, class Work, class Op>
struct JobAfter final : QueuedJob<Half> {
  using W = std::invoke_result_t<Work&>;
  using R = std::invoke_result_t<Op&, Half&, std::optional<W>>;
  JobAfter(Work w, Op o) : work(std::move(w)), op(std::move(o)) {}
  void run(Half& half) override { result.emplace(op(half, std::move(before))); }
  void lose(::vantor::engine::EngineError e) override {
    if (result && *result) result.emplace(unexpected(std::move(e)));
  }
  Work work;
  Op op;
  std::optional<W> before;
  std::optional<R> result;
};

template <class Half, class Job>
class WorkThenQueue {
 public:
  WorkThenQueue(TransferStorePtr store, Mutexed<Half> TransferStore::*half, JobQueue<Half> TransferStore::*queue,
                std::shared_ptr<Job> job)
      : store_(std::move(store)), half_(half), queue_(queue), job_(std::move(job)) {}
  WorkThenQueue(WorkThenQueue&& o) noexcept
      : store_(std::move(o.store_)), half_(o.half_), queue_(o.queue_), job_(std::move(o.job_)),
        armed_(std::exchange(o.armed_, false)) {}
  WorkThenQueue& operator=(WorkThenQueue&&) = delete;
  ~WorkThenQueue() {
    if (armed_) job_->finished = rt::Reply<bool>{};  // dropped by a stopped pool: read as failed
  }
  void operator()() {
    armed_ = false;
    try {
      job_->before.emplace(job_->work());
    } catch (...) {
      ::vantor::rt::detail::log_blocking_failure(std::current_exception());
    }
    auto& q = (*store_).*queue_;
    if (queue_job<Half>(q, std::move(job_))) drain((*store_).*half_, q);
  }

 private:
  TransferStorePtr store_;
  Mutexed<Half> TransferStore::*half_;
  JobQueue<Half> TransferStore::*queue_;
  std::shared_ptr<Job> job_;
  bool armed_ = true;
};

// What a queued job's caller gets back once its reply came (told) or was dropped.
template <class R, class Job>
R outcome_of(Job& entry, bool told, TransferStore& store) {
  if (!told || entry.thrown) {
    if (entry.thrown) ::vantor::rt::detail::log_blocking_failure(entry.thrown);
    return R(unexpected(::vantor::engine::EngineError::io_other(::vantor::engine::dbq::BLOCKING_TASK_FAILED)));
  }
  if (!entry.done) return R(unexpected(std::move(*entry.refused)));
  R out = std::move(*entry.result);
  if (!out && out.error().kind() == ::vantor::engine::EngineError::Kind::InjectedCrash) store.halted.store(true);
  return out;
}

template <class Half, class Op>
boost::asio::awaitable<JobResult<Half, Op>> run_on(rt::Runtime& rt, TransferStorePtr store,
                                                   Mutexed<Half> TransferStore::*half, JobQueue<Half> TransferStore::*queue,
                                                   Op op, bool read_only = false) {
  using R = JobResult<Half, Op>;
  auto entry = std::make_shared<JobOf<Half, Op>>(std::move(op));
  entry->read_only = read_only;
  const rt::Executor ex = co_await boost::asio::this_coro::executor;
  auto [reply, answer] = rt::oneshot<bool>(ex);
  entry->finished = std::move(reply);
  if (queue_job<Half>((*store).*queue, entry))
    boost::asio::post(rt.blocking_executor(), DrainJob<Half>(store, half, queue));
  const bool told = (co_await answer.get()).has_value();
  store->job_finished();
  co_return outcome_of<R>(*entry, told, *store);
}

template <class Half, class Work, class Op>
boost::asio::awaitable<typename JobAfter<Half, Work, Op>::R> run_after_on(
    rt::Runtime& rt, TransferStorePtr store, Mutexed<Half> TransferStore::*half,
    JobQueue<Half> TransferStore::*queue, Work work, Op op) {
  using Job = JobAfter<Half, Work, Op>;
  using R = typename Job::R;
  auto entry = std::make_shared<Job>(std::move(work), std::move(op));
  const rt::Executor ex = co_await boost::asio::this_coro::executor;
  auto [reply, answer] = rt::oneshot<bool>(ex);
  entry->finished = std::move(reply);
  boost::asio::post(rt.blocking_executor(), WorkThenQueue<Half, Job>(store, half, queue, entry));
  const bool told = (co_await answer.get()).has_value();
  store->job_finished();
  co_return outcome_of<R>(*entry, told, *store);
}

}  // namespace detail

// Runs work() on the blocking pool, then op(ReceiverState&, optional result of work)
// -> Result<T, EngineError> as a receiver job queued from that pool thread.
template <class Work, class Op>
boost::asio::awaitable<typename detail::JobAfter<receiver::ReceiverState, Work, Op>::R> run_receiver_job_after(
    rt::Runtime& rt, TransferStorePtr store, Work work, Op op) {
  return detail::run_after_on<receiver::ReceiverState>(rt, std::move(store), &TransferStore::receiver,
                                                       &TransferStore::receiver_jobs, std::move(work), std::move(op));
}

// The same for a sender job.
template <class Work, class Op>
boost::asio::awaitable<typename detail::JobAfter<sender::SenderState, Work, Op>::R> run_sender_job_after(
    rt::Runtime& rt, TransferStorePtr store, Work work, Op op) {
  return detail::run_after_on<sender::SenderState>(rt, std::move(store), &TransferStore::sender,
                                                   &TransferStore::sender_jobs, std::move(work), std::move(op));
}

// Runs op(ReceiverState&) -> Result<T, EngineError> as a receiver job.
template <class Op>
boost::asio::awaitable<detail::JobResult<receiver::ReceiverState, Op>> run_receiver_job(rt::Runtime& rt,
                                                                                       TransferStorePtr store, Op op) {
  return detail::run_on<receiver::ReceiverState>(rt, std::move(store), &TransferStore::receiver,
                                                 &TransferStore::receiver_jobs, std::move(op));
}

// Runs op(SenderState&) -> Result<T, EngineError> as a sender job.
template <class Op>
boost::asio::awaitable<detail::JobResult<sender::SenderState, Op>> run_sender_job(rt::Runtime& rt,
                                                                                 TransferStorePtr store, Op op) {
  return detail::run_on<sender::SenderState>(rt, std::move(store), &TransferStore::sender, &TransferStore::sender_jobs,
                                             std::move(op));
}

// The same for an op that only reads: its answer rests on committed rows alone.
template <class Op>
boost::asio::awaitable<detail::JobResult<receiver::ReceiverState, Op>> run_receiver_read(rt::Runtime& rt,
                                                                                        TransferStorePtr store, Op op) {
  return detail::run_on<receiver::ReceiverState>(rt, std::move(store), &TransferStore::receiver,
                                                 &TransferStore::receiver_jobs, std::move(op), true);
}
template <class Op>
boost::asio::awaitable<detail::JobResult<sender::SenderState, Op>> run_sender_read(rt::Runtime& rt,
                                                                                  TransferStorePtr store, Op op) {
  return detail::run_on<sender::SenderState>(rt, std::move(store), &TransferStore::sender, &TransferStore::sender_jobs,
                                             std::move(op), true);
}

// --- jobs whose body lives here ---

// Replaces the incoming directory and the free-space margin.
Result<void, ::vantor::engine::EngineError> set_storage_limits(receiver::ReceiverState& rs, std::string incoming_dir,
                                                               std::uint64_t margin);
// Moves the sender half's pending effects out, leaving an empty record.
Result<Effects, ::vantor::engine::EngineError> take_pending_effects(sender::SenderState& ss);
// Whether the unfinished outgoing row's browser-engine source is gone (false outside a
// browser-engine host).
Result<bool, ::vantor::engine::EngineError> source_unavailable(sender::SenderState& ss, const Id16& transfer_id);

// The durability step of one item, run on the blocking pool without any lock: the host
// observer, the part file's flush, its directory's flush while not yet recorded, then
// the BeforeAckPersistence crash point.
DurabilityOutcome sync_part_file(DurabilityItem& item);

}  // namespace vantor::transfer::engine
