#pragma once
// Every database job of the engine: run on a blocking-pool worker while the worker
// holds the StateDb mutex; never on an async worker, never across an await. There is
// no queue: concurrent jobs take the mutex in no defined order, and a caller that needs
// an order awaits one job before starting the next. A started job runs to its end even
// when its caller stops waiting.
//
//   auto job = [](state::OpenedDb& db) { return store::list_peers(db.connection); };
//   auto peers = co_await dbq::run(rt, runner, std::move(job));
//
// Name the job before the co_await: GCC 12 destroys a lambda temporary inside a
// co_await expression twice, which double-frees whatever it captured.
#include <functional>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "rt/runtime.hpp"
#include "state/claim.hpp"
#include "state/error.hpp"
#include "store/state_db.hpp"

namespace vantor::engine::dbq {

// false: a job failed with an I/O or database error; true: a write job succeeded.
// Called on the awaiting task, after the job, never under the StateDb mutex.
using StorageObserver = std::function<void(bool)>;

struct DbRunner {
  store::StateDb db;
  std::optional<StorageObserver> observer;
};

constexpr std::string_view BLOCKING_TASK_FAILED = "blocking task failed";

namespace detail {
template <class F>
using JobResult = std::invoke_result_t<F&, state::OpenedDb&>;

inline bool is_storage_failure(const state::StateError& e) {
  return e.code() == state::StateErrc::Io || e.code() == state::StateErrc::Database;
}

}  // namespace detail

// The job's Result<T, StateError>; Io "blocking task failed" when the worker delivered
// nothing (the job threw, or the runtime dropped it before it ran).
template <class F>
boost::asio::awaitable<detail::JobResult<F>> run(rt::Runtime& rt, DbRunner runner, F job) {
  using R = detail::JobResult<F>;
  // Named, not a temporary inside co_await: GCC 12 destroys such a temporary twice.
  auto locked = [db = runner.db, job = std::move(job)]() mutable -> R {
    auto held = db.lock();  // a poisoned mutex stops the job before it runs
    if (!held) return unexpected(std::move(held).error());
    return job(**held);  // an exception leaving here poisons the mutex
  };
  auto got = co_await rt::blocking(rt, std::move(locked));
  if (!got) co_return R(unexpected(state::StateError::io_other(BLOCKING_TASK_FAILED)));
  R out = std::move(*got);
  if (!out && runner.observer && detail::is_storage_failure(out.error())) (*runner.observer)(false);
  co_return out;
}

// As run; a success also tells the observer, which clears an earlier storage failure.
template <class F>
boost::asio::awaitable<detail::JobResult<F>> run_write(rt::Runtime& rt, DbRunner runner, F job) {
  auto observer = runner.observer;
  auto out = co_await run(rt, std::move(runner), std::move(job));
  if (out && observer) (*observer)(true);
  co_return out;
}

// Puts an empty in-memory database in place of state.db, also when the mutex is
// poisoned. True when the file connection is closed; false when it may still be open.
boost::asio::awaitable<bool> open_memory(rt::Runtime& rt, const DbRunner& runner);

// Engine stop: closes state.db first and only then lets go of engine.lock. When the
// file could not be closed the lock is kept until the process ends, so that no second
// engine opens a file this one still has open.
boost::asio::awaitable<void> close_and_unlock(rt::Runtime& rt, const DbRunner& runner, state::EngineLock lock);

// Whether the path names an existing directory, following links; false when it cannot
// be read or the worker delivered nothing. Accepting a transfer asks this first.
boost::asio::awaitable<bool> is_existing_directory(rt::Runtime& rt, std::string path);

}  // namespace vantor::engine::dbq
