#include "rt/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/log.hpp"

namespace vantor::rt {
namespace asio = boost::asio;

namespace {
constexpr std::string_view LOG = "vantor_util::rt";
constexpr unsigned DEFAULT_BLOCKING_THREADS = 4;

// The io threads mostly hand work to one another (tasks on strands, the blocking pool):
// the runtime is bound by those hand-offs, not by a core. A bulk transfer through two
// engines ran as fast on 2 threads as on 4 and slower on 8 (more cross-thread
// wake-ups) or 1 (QUIC, sealing and the hub queued behind each other).
unsigned default_io_threads() { return 2; }

std::string describe(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

void Supervised::report(std::exception_ptr ep) const {
  log::error(LOG, "task failed", {{"task", *name_}, {"error", describe(ep)}});
}

Supervised supervised(std::string_view task_name) { return Supervised(std::string(task_name)); }

namespace detail {
void log_blocking_failure(std::exception_ptr ep) {
  log::error(LOG, "blocking job failed", {{"error", describe(ep)}});
}
}  // namespace detail

namespace {
// Which runtime's io thread this is, if any: a stop() from there must not join.
thread_local const void* running_runtime = nullptr;
}  // namespace

struct Runtime::Impl {
  explicit Impl(unsigned io_n, unsigned pool_n)
      : io(static_cast<int>(io_n)), work(asio::make_work_guard(io)), pool(pool_n) {}

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::thread_pool pool;
  std::vector<std::thread> threads;
  std::mutex stop_mutex;
  std::atomic<bool> stopped{false};
};

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(io_threads ? io_threads : default_io_threads(),
                                   blocking_threads ? blocking_threads : DEFAULT_BLOCKING_THREADS)) {
  const unsigned n = io_threads ? io_threads : default_io_threads();
  impl_->threads.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] {
      running_runtime = impl;
      impl->io.run();
    });
  }
}

// Members go in reverse order, so the pool is destroyed before the io_context: jobs it
// drops complete their callers' handlers on the stopped but still alive io_context,
// which then destroys them together with the suspended tasks.
Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  const bool on_own_thread = running_runtime == impl_.get();
  std::lock_guard lock(impl_->stop_mutex);
  if (!impl_->stopped.exchange(true)) {
    impl_->work.reset();
    impl_->io.stop();
    impl_->pool.stop();
  }
  // A task may ask for the stop; the threads are then joined by the next stop() or
  // the destructor, called from outside.
  if (on_own_thread) return;
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->pool.join();
}

bool Runtime::stopped() const { return impl_->stopped.load(); }

Executor Runtime::executor() const { return impl_->io.get_executor(); }
Executor Runtime::blocking_executor() const { return impl_->pool.get_executor(); }
Executor Runtime::make_strand() const { return asio::make_strand(impl_->io.get_executor()); }
unsigned Runtime::io_threads() const { return static_cast<unsigned>(impl_->threads.size()); }

asio::awaitable<bool> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> sleep_for(Clock::duration d) {
  co_return co_await sleep_until(Clock::now() + d);
}

}  // namespace vantor::rt
