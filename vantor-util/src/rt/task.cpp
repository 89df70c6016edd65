/*
 * Starts a coroutine on a strand of its own and lets handles on any thread abort it or wait for
 * its end. The handles and the task's completion handler share one record, so dropping a handle
 * leaves the task running. An abort marks the record and posts the cancellation to the strand. The
 * completion handler reports a failure, marks the end and then fires the wakers that finished()
 * left.
 */
#include "rt/task.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "rt/io_helpers.hpp"
#include "rt/waker.hpp"
#include "util/log.hpp"

namespace vantor::rt {
namespace asio = boost::asio;

namespace detail {
struct TaskState {
  TaskState(const Executor& e, std::string n) : ex(e), name(std::move(n)) {}
  Executor ex;
  std::string name;
  asio::cancellation_signal signal;  // emitted only on ex, as Asio requires
  std::mutex mutex;
  bool finished = false;
  bool aborted = false;
  // Taken whole when the task ends; no waker is added once finished is set.
  std::vector<std::shared_ptr<Waker>> waiting;
};
}  // namespace detail

namespace {
constexpr std::string_view LOG = "vantor_util::rt";

// Needs a non-null ep, which the caller tests first.
bool is_abort(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}
}  // namespace

TaskHandle spawn(const Executor& ex, asio::awaitable<void> task, std::string name) {
  // A strand of its own, so that the abort's emit never runs beside the task.
  auto st = std::make_shared<detail::TaskState>(asio::make_strand(ex), std::move(name));
  asio::co_spawn(st->ex, std::move(task),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr ep) {
                   // An operation_aborted that escapes without a call to abort() is reported like
                   // any other failure, hence the flag beside is_abort().
                   bool aborted = false;
                   {
                     std::lock_guard lock(st->mutex);
                     aborted = st->aborted;
                   }
                   // Logged before the task counts as finished: whoever waits for the
                   // end finds the failure already reported.
                   if (ep && aborted && is_abort(ep)) {
                     log::debug(LOG, "task aborted", {{"task", st->name}});
                   } else if (ep) {
                     supervised(st->name)(ep);
                   }
                   std::vector<std::shared_ptr<detail::Waker>> wake;
                   {
                     // One lock covers the flag and the swap: a finished() call either has its
                     // waker in the list by now or sees the flag, so none waits for a fire that
                     // never comes.
                     std::lock_guard lock(st->mutex);
                     st->finished = true;
                     wake.swap(st->waiting);
                   }
                   for (auto& w : wake) w->fire();
                 }));
  // A new task is work that another io thread may take at once.
  if (auto* helpers = detail::io_helpers_of(ex)) helpers->hand_off();
  return TaskHandle(st);
}

void TaskHandle::abort() const {
  if (!st_) return;
  {
    std::lock_guard lock(st_->mutex);
    if (st_->finished) return;
    st_->aborted = true;
  }
  asio::post(st_->ex, [st = st_] {
    {
      // The task may have ended between the post and this run.
      std::lock_guard lock(st->mutex);
      if (st->finished) return;
    }
    st->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::is_finished() const {
  if (!st_) return true;
  std::lock_guard lock(st_->mutex);
  return st_->finished;
}

asio::awaitable<bool> TaskHandle::finished() const {
  if (!st_) co_return true;
  auto waker = detail::Waker::make(st_->ex);
  {
    std::lock_guard lock(st_->mutex);
    if (st_->finished) co_return true;
    st_->waiting.push_back(waker);
  }
  const bool done = co_await waker->wait();
  if (!done) {
    std::lock_guard lock(st_->mutex);
    // If the completion has already taken the list, this erases nothing.
    std::erase(st_->waiting, waker);
  }
  co_return done;
}

}  // namespace vantor::rt
