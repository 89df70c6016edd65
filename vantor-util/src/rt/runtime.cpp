#include "rt/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/io_helpers.hpp"
#include "util/log.hpp"

namespace vantor::rt {
namespace asio = boost::asio;

namespace {
constexpr std::string_view LOG = "vantor_util::rt";
constexpr unsigned DEFAULT_BLOCKING_THREADS = 4;
// The resident io thread asks a helper in when it has run handlers without a pause for
// this long: perhaps more is ready than one thread takes.
constexpr auto RESIDENT_BUSY_FOR = std::chrono::milliseconds(10);
// A helper looks back over this long: if it spent more than a quarter of it waiting,
// one thread keeps up (a chain of continuations leaves the other thread waiting half
// the time) and it parks again; likewise when nothing has come for HELPER_LINGER.
constexpr auto HELPER_WINDOW = std::chrono::microseconds(250);
constexpr auto HELPER_LINGER = std::chrono::milliseconds(2);
// The watcher looks at the resident's heartbeat this often while the resident runs
// handlers; a resident found inside the same handler at two looks in a row calls a
// helper in. A resident found in the same wait at two looks makes it stand by instead.
constexpr auto WATCH_TICK = std::chrono::milliseconds(2);
// Waits in a row that completed at once before one yields (as the socket streams do).
constexpr unsigned MAX_WAITS_AT_ONCE = 16;

// The io threads mostly hand work to one another (tasks on strands, the blocking pool):
// the runtime is bound by those hand-offs, not by a core. A bulk transfer through two
// engines ran as fast on 2 threads as on 4 and slower on 8 (more cross-thread
// wake-ups) or 1 (QUIC, sealing and the hub queued behind each other). The second
// thread is a helper (rt/io_helpers.hpp): it joins when work is handed off as queued.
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
// Waits that completed at once on this thread since it last came back to the scheduler.
thread_local unsigned waits_at_once = 0;

void back_in_scheduler() noexcept { waits_at_once = 0; }
}  // namespace

namespace detail {
// Out of line: a coroutine must not keep the address of another thread's counter.
[[gnu::noinline]] bool yield_due() noexcept {
  if (++waits_at_once < MAX_WAITS_AT_ONCE) return false;
  waits_at_once = 0;
  return true;
}

asio::awaitable<void> yield_now() { co_await asio::post(asio::use_awaitable); }
}  // namespace detail

struct Runtime::Impl {
  explicit Impl(unsigned io_n, unsigned pool_n)
      : io(static_cast<int>(io_n)),
        helpers(asio::use_service<detail::IoHelpers>(io)),
        work(asio::make_work_guard(io)),
        pool(pool_n) {}

  // The only io thread: no helper to call in, nobody to watch it.
  void run_alone() {
    while (io.run_one() > 0) back_in_scheduler();
  }

  // Runs the io_context for good, asking a helper in when it stays busy.
  void run_resident() {
    auto busy_since = Clock::now();
    while (!io.stopped()) {
      if (io.poll_one() > 0) {
        back_in_scheduler();
        helpers.resident_ran();
        const auto now = Clock::now();
        if (now - busy_since >= RESIDENT_BUSY_FOR) {
          helpers.offer();
          busy_since = now;
        }
        continue;
      }
      helpers.resident_waits();
      const auto ran = io.run_one();
      back_in_scheduler();
      helpers.resident_woke();
      if (ran == 0) return;  // stopped
      busy_since = Clock::now();
    }
  }

  // The resident checks how long it has been busy only between handlers; this thread
  // sees it held by one. A heartbeat that stays even for a tick means one handler since.
  // One that stays odd means a wait for work, or the handler that ended it: the watcher
  // then stands by inside the io_context rather than looking on, and sleeps as long as
  // nothing comes.
  void watch_resident() {
    running_runtime = this;  // standing by, it runs handlers like an io thread
    auto last = helpers.resident_beat();
    while (!watch_wait(WATCH_TICK)) {
      const auto beat = helpers.resident_beat();
      if (beat != last) {
        last = beat;
        continue;
      }
      if ((beat & 1) == 0) {
        // Held by one handler: a helper takes what is due meanwhile, until it parks and
        // the next look calls one in again.
        helpers.offer();
        continue;
      }
      if (!stand_by()) return;
      last = helpers.resident_beat();
    }
  }

  // Waits inside the io_context beside the resident. Asio wakes a thread waiting there as
  // soon as another takes a handler with work queued behind it (its reactor included), so
  // a handler that ends the resident's wait never holds up timers and sockets, and an idle
  // runtime wakes nobody. Back to looking only once the resident runs handlers one
  // after another (an even beat): a resident back in its wait, or in the one handler its
  // wait gave it, is covered by standing by, so a short timer handler costs this thread
  // no look after it. False once stopped.
  bool stand_by() {
    for (;;) {
      if (io.run_one() == 0) return false;
      back_in_scheduler();
      // What that handler deferred is this thread's to run before it goes.
      while (io.poll_one() > 0) back_in_scheduler();
      if (io.stopped()) return false;
      if ((helpers.resident_beat() & 1) == 0) return true;
    }
  }

  // True once the runtime stops.
  bool watch_wait(Clock::duration d) {
    std::unique_lock lock(watch_mutex);
    return watch_wake.wait_for(lock, d, [this] { return watch_stopping; }) || io.stopped();
  }

  // Parked until offered work; then an io thread like the resident while it is needed.
  void run_helper() {
    auto seen = helpers.offers_seen();
    while (helpers.park(seen)) {
      auto window_start = Clock::now();
      Clock::duration waited{};
      while (!io.stopped()) {
        seen = helpers.offers_seen();
        const bool polled = io.poll_one() > 0;
        back_in_scheduler();
        if (!polled) {
          const auto t0 = Clock::now();
          const bool ran = io.run_one_for(HELPER_LINGER) > 0;
          back_in_scheduler();
          if (!ran) break;
          waited += Clock::now() - t0;  // with the one handler it ran: errs towards parking
        }
        const auto now = Clock::now();
        if (now - window_start >= HELPER_WINDOW) {
          if (4 * waited > now - window_start) break;
          window_start = now;
          waited = {};
        }
      }
      if (io.stopped()) return;
      // Continuations that the last handler deferred went to the shared queue without
      // waking anyone: it was this thread's to take them next. Posted from outside the
      // io_context's own run, this wakes the resident for them.
      asio::post(io, [] {});
    }
  }

  asio::io_context io;
  detail::IoHelpers& helpers;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::thread_pool pool;
  std::vector<std::thread> threads;
  std::thread watcher;  // with helpers only
  std::mutex watch_mutex;
  std::condition_variable watch_wake;
  bool watch_stopping = false;  // guarded by watch_mutex
  std::mutex stop_mutex;
  std::atomic<bool> stopped{false};
};

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(io_threads ? io_threads : default_io_threads(),
                                   blocking_threads ? blocking_threads : DEFAULT_BLOCKING_THREADS)) {
  const unsigned n = io_threads ? io_threads : default_io_threads();
  impl_->threads.reserve(n);
  // The first io thread always runs the io_context; the others are helpers.
  for (unsigned i = 0; i < n; ++i) {
    impl_->threads.emplace_back([impl = impl_.get(), i, n] {
      ::pthread_setname_np(::pthread_self(), "rt-io");
      running_runtime = impl;
      impl->helpers.enter_io_thread();
      if (n == 1) impl->run_alone();
      else if (i == 0) impl->run_resident();
      else impl->run_helper();
    });
  }
  if (n > 1)
    impl_->watcher = std::thread([impl = impl_.get()] {
      ::pthread_setname_np(::pthread_self(), "rt-watcher");
      impl->helpers.enter_io_thread();
      impl->watch_resident();
    });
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
    impl_->helpers.shut();
    impl_->pool.stop();
    {
      std::lock_guard watch_lock(impl_->watch_mutex);
      impl_->watch_stopping = true;
    }
    impl_->watch_wake.notify_all();
  }
  // A task may ask for the stop; the threads are then joined by the next stop() or
  // the destructor, called from outside.
  if (on_own_thread) return;
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  if (impl_->watcher.joinable()) impl_->watcher.join();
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
