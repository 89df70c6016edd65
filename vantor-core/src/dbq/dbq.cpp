/*
 * Runs blocking database and file system work on the runtime's worker pool. close_and_unlock
 * awaits open_memory, which swaps the file connection for an in-memory one, and its answer decides
 * whether engine.lock is released or kept.
 */
#include "dbq/dbq.hpp"

#include <sys/stat.h>

#include "util/log.hpp"

namespace vantor::engine::dbq {

namespace {
constexpr std::string_view LOG = "vantor_core::engine::dbq";
}

boost::asio::awaitable<bool> open_memory(rt::Runtime& rt, const DbRunner& runner) {
  // The job has its own copy of db, since it may outlive a caller that stops waiting.
  auto job = [db = runner.db]() {
    auto held = db.lock_ignoring_poison();
    auto r = state::open_in_memory(*held);
    if (!r) log::warn(LOG, "state.db could not be closed", {{"error", r.error().fmt()}});
    // The swap happened unless the in-memory database failed to open; the file is
    // closed only when its close succeeded too.
    return r.has_value();
  };
  auto closed = co_await rt::blocking(rt, std::move(job));
  // A worker that delivered nothing counts as not closed, so close_and_unlock keeps the lock.
  co_return closed.value_or(false);
}

boost::asio::awaitable<void> close_and_unlock(rt::Runtime& rt, const DbRunner& runner, state::EngineLock lock) {
  const bool closed = co_await open_memory(rt, runner);
  if (closed) {
    lock.unlock();
  } else {
    log::warn(LOG, "engine.lock kept until the process ends because state.db may still be open");
    lock.keep_until_exit();
  }
}

boost::asio::awaitable<bool> is_existing_directory(rt::Runtime& rt, std::string path) {
  auto job = [path = std::move(path)]() {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  auto is_dir = co_await rt::blocking(rt, std::move(job));
  co_return is_dir.value_or(false);
}

}  // namespace vantor::engine::dbq
