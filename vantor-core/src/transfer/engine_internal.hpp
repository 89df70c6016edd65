#pragma once
// Helpers of the transfer engine's source files only: running a job on one side and
// noting an injected crash on the way.
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>

#include "transfer/engine.hpp"
#include "transfer/receiver.hpp"
#include "transfer/sender.hpp"
#include "transfer/store_jobs.hpp"
#include "util/log.hpp"

namespace vantor::transfer::engine::detail {

namespace asio = boost::asio;
namespace ps = protocol::session;
using asio::awaitable;

constexpr std::string_view LOG = "vantor_core::transfer::engine";

// Said once for each run of refused writes: until a settling pass commits, later
// refusals are the same trouble.
inline void note_write_refused(const TransferEngine& e, const state::DbError* db) {
  const bool first = e.refusals->seen.fetch_add(1) == e.refusals->settled.load();
  e.store->job_finished();  // settling is due now: a quiet maintenance task wakes for it
  if (!first) return;
  log::warn(LOG, "state.db cannot be written", {{"path", e.db_path}, {"error", db ? db->text() : "write refused"}});
}

inline void note(const TransferEngine& e, const EngineError& err) {
  if (err.kind() == EngineError::Kind::InjectedCrash) e.events.halt();
  if (const auto* db = err.db_error(); db && db->write_refused()) note_write_refused(e, db);
}

// A job whose writes state.db did not take (refused, their commit or flush refused, or
// rolled back with their batch): what it did to the live streams and part files stands.
inline bool lost_to_refusal(const EngineError& err) {
  const auto* db = err.db_error();
  return db && (db->write_refused() || (db->kind == state::DbError::Kind::sqlite && db->extended_code == 0));
}

template <class R>
void note_result(const TransferEngine& e, const R& r) {
  if (!r) note(e, r.error());
}

// Awaits a job and notes its failure: an injected crash halts the engine.
template <class R>
awaitable<R> noted(const EnginePtr& e, awaitable<R> job) {
  auto out = co_await std::move(job);
  note_result(*e, out);
  co_return out;
}

// A sender or receiver operation as a noted job.
template <class F>
auto sender_job(const EnginePtr& e, F fn) {
  return noted(e, run_sender_job(e->rt, e->store, std::move(fn)));
}

// The staging files a receiver job's ended transfers leave go with its Effects, so that
// they are deleted only once its batch is durable; a job with no Effects to carry them
// (or a failed one) leaves them to the start-up sweep.
template <class R>
void hand_on_staging(receiver::ReceiverState& r, R& out) {
  if constexpr (std::is_same_v<std::decay_t<R>, Result<Effects, EngineError>>) {
    if (out) {
      auto& to = out->staging_removals;
      to.insert(to.end(), std::make_move_iterator(r.ended_staging.begin()),
                std::make_move_iterator(r.ended_staging.end()));
    }
  }
  r.ended_staging.clear();
}

template <class F>
auto with_staging_handed_on(F fn) {
  return [fn = std::move(fn)](receiver::ReceiverState& r, auto&&... args) mutable {
    r.ended_staging.clear();
    auto out = fn(r, std::forward<decltype(args)>(args)...);
    hand_on_staging(r, out);
    return out;
  };
}

template <class F>
auto receiver_job(const EnginePtr& e, F fn) {
  return noted(e, run_receiver_job(e->rt, e->store, with_staging_handed_on(std::move(fn))));
}

// Jobs that only read, which a refusal of other jobs' writes never fails.
template <class F>
auto sender_read(const EnginePtr& e, F fn) {
  return noted(e, run_sender_read(e->rt, e->store, std::move(fn)));
}
template <class F>
auto receiver_read(const EnginePtr& e, F fn) {
  return noted(e, run_receiver_read(e->rt, e->store, std::move(fn)));
}

// A job that takes the result of blocking work run just before it on the same pool
// thread.
template <class W, class F>
auto receiver_job_after(const EnginePtr& e, W work, F fn) {
  return noted(e, run_receiver_job_after(e->rt, e->store, std::move(work), with_staging_handed_on(std::move(fn))));
}

template <class W, class F>
auto sender_job_after(const EnginePtr& e, W work, F fn) {
  return noted(e, run_sender_job_after(e->rt, e->store, std::move(work), std::move(fn)));
}

// Queues a job's Effects; an error is dropped.
template <class R>
void deliver(const TransferEngine& e, R&& r) {
  if (!r) return;
  if (r->write_refused) note_write_refused(e, nullptr);  // held in memory: settling is due
  e.events.send(std::move(*r));
}

// A job that yields nothing to act on: a failure is logged, and the rows stay as the
// store left them for the next pass or the next start to settle.
template <class R>
void log_failure(const R& r, std::string_view job) {
  if (r || r.error().kind() == EngineError::Kind::InjectedCrash) return;
  log::warn(LOG, "transfer job failed",
            {{"job", std::string(job)}, {"error", r.error().fmt()}});
}

inline Instant mono_now() { return std::chrono::steady_clock::now(); }

// A DATA that carries the whole file its stream expects: taken from `d` into a task of
// its own (transfer/whole_file.hpp), true; false leaves it to the data run.
bool take_whole_file(const EnginePtr& e, StreamKey stream, ps::TransferData& d);
// Lends the whole-file notes the blocking pool, so part files are made early; once at start.
void lend_whole_files(const EnginePtr& e);
// Streams whose data's records state.db refused: parked at their durable offsets.
awaitable<void> park_lost_streams(const EnginePtr& e, std::vector<StreamKey> streams);

// stream_task, starting from a plan that an earlier job made.
awaitable<void> stream_task_planned(EnginePtr e, Id16 id, std::optional<sender::ReadOutcome> planned);

// A sender job whose operation can start or move on the data of transfer `id` alone
// (an answer, a binding that replays held answers): the same job plans that stream's
// next read, and its task starts from the plan. That spares a wake-up which lists every
// streaming transfer and plans each in a job of its own, most of them to find nothing.
template <class F>
awaitable<Result<Effects, EngineError>> sender_job_streaming(const EnginePtr& e, Id16 id, F fn) {
  auto planned = std::make_shared<std::optional<sender::ReadOutcome>>();
  auto streams = std::make_shared<bool>(false);
  auto op = [id, planned, streams, fn = std::move(fn)](sender::SenderState& s) mutable {
    Result<Effects, EngineError> fx = fn(s);
    if (!s.in_flight.streaming(id)) return fx;
    *streams = true;
    // A plan that fails here is made again by the stream's task.
    if (auto plan = sender::read_chunk(s, id)) planned->emplace(std::move(*plan));
    return fx;
  };
  auto got = co_await sender_job(e, std::move(op));
  if (*planned || *streams) {
    auto task = stream_task_planned(e, id, std::move(*planned));
    asio::co_spawn(e->rt.executor(), std::move(task), e->rt.supervised("transfer_stream"));
  } else if (!got) {
    e->events.wake();  // what the lost job left in the tables is not known
  }
  co_return got;
}

// The closing entries (key, serial) a receiver job leaves to a verification: when the
// job's result is lost (a refused write, a batch rolled back), no verification runs
// for them, and they are dropped so that the settling pass sees their rows.
using LeftClosing = std::vector<std::pair<receiver::TransferKey, std::uint64_t>>;
inline void note_closing(receiver::ReceiverState& r, const receiver::TransferKey& key, LeftClosing& left) {
  if (const auto* ls = r.streams.find(key); ls && ls->closing) left.emplace_back(key, ls->serial);
}
inline void note_verifications(receiver::ReceiverState& r, const Effects& fx, LeftClosing& left) {
  for (const auto& v : fx.verifications) note_closing(r, receiver::TransferKey{v.peer_id, v.transfer_id}, left);
}
template <class R>
awaitable<void> drop_closing_if_lost(const EnginePtr& e, const R& result, std::shared_ptr<LeftClosing> left) {
  if (result || result.error().kind() == EngineError::Kind::InjectedCrash || left->empty()) co_return;
  auto drop = [left](receiver::ReceiverState& r) -> Result<void, EngineError> {
    receiver::drop_closing(r, *left);
    return {};
  };
  log_failure(co_await receiver_job(e, std::move(drop)), "drop unverified");
}

// A receiver job whose Effects may hand streams to verifications, with the closing
// entries it leaves dropped again when its result is lost.
template <class F>
awaitable<receiver::R<Effects>> closing_receiver_job(EnginePtr e, F fn) {
  auto left = std::make_shared<LeftClosing>();
  auto op = [left, fn = std::move(fn)](receiver::ReceiverState& r) mutable -> receiver::R<Effects> {
    auto fx = fn(r);
    if (fx) note_verifications(r, *fx, *left);
    return fx;
  };
  auto out = co_await receiver_job(e, std::move(op));
  co_await drop_closing_if_lost(e, out, left);
  co_return out;
}

// Sources hashed while earlier outcomes were still being recorded wait here and are
// recorded together: a drop of many files costs a few transactions, not one per file.
struct HashedQueue {
  std::mutex mutex;
  std::vector<sender::HashedSource> waiting;
  bool recording = false;  // one task records at a time, and takes what waits
  // Outcomes whose recording state.db refused: recorded again by the settling pass.
  std::vector<sender::HashedSource> unrecorded;
};

}  // namespace vantor::transfer::engine::detail
