#pragma once
// The asynchronous runtime: one multi-threaded io_context run by a few threads, where
// every task lives, and a separate pool for blocking work (database, files, key store).
// Never block an io thread; hand such work to rt::blocking.
//
// Scheduling: the first io thread runs the io_context all along; the others are
// helpers that join when work is handed off as queued (Handoff::queued, rt::spawn, a
// blocking job's result) from outside the io threads while the first runs handlers, or
// when the first has been busy without a pause for a while, and park again once one
// thread keeps up. A chain of continuations so stays on one
// thread. Work that Asio hands on by itself (strands, co_spawn, timers, sockets) goes to
// a running io thread and wakes no parked one. A watcher thread follows the first io
// thread's heartbeat while it runs handlers: when it stays inside one for more than a
// tick or two, a helper is called in, so timers and ready tasks never wait for that
// handler to end. While the first waits for work, the watcher waits inside the
// io_context beside it (and takes what comes while the first is held), so an idle
// runtime wakes no thread.
//
//   rt::Runtime rt;
//   co_spawn(rt.make_strand(), run(inbox), rt.supervised("pairing_mgr"));
//   auto row = co_await rt::blocking(rt, [&] { return db.load_peer(id); });
//
// Lifetime: channels, timers and sockets made on the runtime's executor must be
// destroyed before the runtime (declare the Runtime first). Stopping the runtime
// drops every task that is still suspended; its frame is destroyed with the runtime.
//
// Cancellation: every wait in rt/ may lose a race (`a || b`, a Select pass, an abort)
// without taking anything: Inbox::receive, receive_until and Select::next leave the
// message in the inbox; Answer::get leaves the answer for a later get(); changed()
// does not mark the publish seen; a Semaphore permit granted meanwhile is returned
// when the unused result is dropped; Inbox::send reports false unless its message
// was already accepted. Emit a cancellation only on the waiting task's own strand
// (Asio's rule for every cancellation slot); TaskHandle::abort does that for you.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantor::rt {

using Executor = boost::asio::any_io_executor;
using Clock = std::chrono::steady_clock;
template <class T>
using Task = boost::asio::awaitable<T>;

// Completion handler for co_spawn: an exception that escapes a task is logged with
// the task's name instead of being lost or ending the process.
class Supervised {
 public:
  explicit Supervised(std::string name) : name_(std::make_shared<const std::string>(std::move(name))) {}
  void operator()(std::exception_ptr ep) const {
    if (ep) report(ep);
  }
  template <class T>
  void operator()(std::exception_ptr ep, T&&) const {
    if (ep) report(ep);
  }
  const std::string& name() const { return *name_; }

 private:
  void report(std::exception_ptr ep) const;
  std::shared_ptr<const std::string> name_;  // handlers are copied; the name is not
};

Supervised supervised(std::string_view task_name);

// How a task that another wakes is scheduled. queued: as by asio::post, any io thread
// may take it at once, and an idle one is woken for it (a parked helper when it comes
// from outside the io threads and the first is busy). continuation: as by
// asio::defer, woken from an io thread it runs on that thread as soon as the current
// handler returns, and no idle thread is woken (a futex wake and a context switch per
// hand-off, which dominate short request/answer chains). Only for hand-offs after
// which the waking side soon waits or ends (a reply sent, a frame handed to its
// writer), never where it keeps busy: the woken task waits until it stops.
enum class Handoff : std::uint8_t { queued, continuation };

class Runtime {
 public:
  // 0 picks a default: 2 io threads, 4 blocking threads.
  explicit Runtime(unsigned io_threads = 0, unsigned blocking_threads = 0);
  ~Runtime();  // stop(), then joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;           // the io_context's executor
  Executor blocking_executor() const;  // the blocking pool's executor
  Executor make_strand() const;        // a new strand on the io_context: one per task
  unsigned io_threads() const;

  // Stops both; later work is not run, and suspended tasks stay suspended until the
  // runtime is destroyed, which destroys their frames. From outside the runtime it
  // also joins the threads; a task may call it too (the joining is then left to a
  // later call or the destructor, which must come from outside). Safe to repeat.
  void stop();
  bool stopped() const;

  Supervised supervised(std::string_view task_name) const { return rt::supervised(task_name); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
void log_blocking_failure(std::exception_ptr ep);

// Waits that may complete without suspending (an inbox with messages waiting, a deadline
// already past, a free permit) ask this first. It counts such waits on the calling
// thread since it last came back to its scheduler, and is true at every so many: the
// wait then yields first, so that a task whose waits keep completing at once lets the
// timers and tasks queued behind it run.
bool yield_due() noexcept;
// Queues the caller behind the work that is ready and resumes it on its own executor.
boost::asio::awaitable<void> yield_now();

// Wakes a parked helper io thread of ex's runtime for work just handed to ex.
void offer_io_work(const Executor& ex);

// Completes the caller's handler exactly once: with the job's result, or empty when
// the job threw or was dropped by a stopped pool without running.
template <class R, class Handler, class F>
class BlockingJob {
 public:
  BlockingJob(Handler h, F fn) : handler_(std::move(h)), fn_(std::move(fn)) {}
  BlockingJob(BlockingJob&& o) noexcept(std::is_nothrow_move_constructible_v<F>)
      : handler_(std::move(o.handler_)), fn_(std::move(o.fn_)), armed_(std::exchange(o.armed_, false)) {}
  BlockingJob& operator=(BlockingJob&&) = delete;
  ~BlockingJob() {
    if (armed_) complete(std::nullopt);  // dropped by a stopped pool
  }
  void operator()() {
    std::optional<R> out;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        std::invoke(fn_);
        out.emplace(true);
      } else {
        out.emplace(std::invoke(fn_));
      }
    } catch (...) {
      log_blocking_failure(std::current_exception());
    }
    complete(std::move(out));
  }

 private:
  void complete(std::optional<R> r) {
    armed_ = false;
    auto ex = boost::asio::get_associated_executor(handler_);
    boost::asio::post(ex, [h = std::move(handler_), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    offer_io_work(ex);
  }
  Handler handler_;
  F fn_;
  bool armed_ = true;
};
}  // namespace detail

template <class F>
using BlockingValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, bool,
                                         std::invoke_result_t<F&>>;

// Runs fn on the blocking pool and resumes the caller on its own executor.
// The result is empty when fn threw (logged) or the pool stopped before running it;
// for a void fn it holds true once fn has run.
template <class F>
boost::asio::awaitable<std::optional<BlockingValue<std::decay_t<F>>>> blocking(Runtime& rt, F&& fn) {
  using Fn = std::decay_t<F>;
  using R = BlockingValue<Fn>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::optional<R>)>(
      [pool = rt.blocking_executor()](auto handler, Fn job) {
        using Job = detail::BlockingJob<R, decltype(handler), Fn>;
        boost::asio::post(pool, Job(std::move(handler), std::move(job)));
      },
      boost::asio::use_awaitable, Fn(std::forward<F>(fn)));
}

// Sleeps on the caller's executor. False when the wait was cancelled.
boost::asio::awaitable<bool> sleep_until(Clock::time_point deadline);
boost::asio::awaitable<bool> sleep_for(Clock::duration d);

// Runs a task on the runtime and waits for it from a thread outside the runtime
// (program start, tests). Never call it from an io thread: it would block it.
// An exception that escapes the task is rethrown here.
template <class T>
T block_on(Runtime& rt, boost::asio::awaitable<T> task) {
  // Shared: if the runtime stops first, dropping the handler breaks the promise and
  // get() throws instead of waiting forever.
  auto done = std::make_shared<std::promise<T>>();
  auto fut = done->get_future();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(rt.executor(), std::move(task), [done](std::exception_ptr ep) {
      if (ep) done->set_exception(ep); else done->set_value();
    });
  } else {
    boost::asio::co_spawn(rt.executor(), std::move(task), [done](std::exception_ptr ep, T v) {
      if (ep) done->set_exception(ep); else done->set_value(std::move(v));
    });
  }
  return fut.get();
}

}  // namespace vantor::rt
