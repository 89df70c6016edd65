#pragma once
// A task that its owner can abort, and await.
//
//   auto listener = rt::spawn(rt.executor(), control_task(...), "relay listener");
//   ...
//   listener.abort();                 // stops it at its current wait
//   co_await listener.finished();
//
// Abort is a terminal cancellation delivered on the task's own strand: the wait in
// progress ends (an rt wait reports "cancelled"; an Asio operation fails with
// operation_aborted) and the task's next co_await throws operation_aborted, which
// unwinds it. Dropping the handle does not abort the task. Exceptions that escape
// the task are logged with its name, except the one an abort causes.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rt/runtime.hpp"

namespace vantor::rt {

namespace detail {
struct TaskState;
}

class TaskHandle {
 public:
  TaskHandle() = default;
  // From any thread; does nothing once the task has ended.
  void abort() const;
  bool is_finished() const;
  // Completes when the task has ended (at once if it has). False if this wait was
  // cancelled.
  boost::asio::awaitable<bool> finished() const;

 private:
  friend TaskHandle spawn(const Executor&, boost::asio::awaitable<void>, std::string);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::TaskState> st_;
};

// Starts the task on a new strand of ex.
TaskHandle spawn(const Executor& ex, boost::asio::awaitable<void> task, std::string name);

}  // namespace vantor::rt
