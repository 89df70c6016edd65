#pragma once
// Internal to rt/: the runtime's helper io threads. One io thread always runs the
// io_context; the others stay parked until work is handed off as queued (a queued
// wake-up, a spawned task, a blocking job's result) from outside the io threads while
// that one runs handlers, or until it stays busy, then take work like any io thread
// until none has come for a while, and park again.
//
// Why: a thread waiting in Asio's scheduler is woken each time the reactor reports a
// ready descriptor, only to take the reactor over; the next step of a request and its
// answer (continuations all) then waits for that thread to wake from epoll. A chain
// kept on the thread that made its data ready finds it on its next poll instead.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <boost/asio/execution_context.hpp>

#include "rt/runtime.hpp"

namespace vantor::rt::detail {

class IoHelpers : public boost::asio::execution_context::service {
 public:
  using key_type = IoHelpers;
  static inline boost::asio::execution_context::id id;
  explicit IoHelpers(boost::asio::execution_context& ctx) : service(ctx) {}

  // Wakes one parked helper, if any is parked. From any thread; never blocks.
  void offer();
  // For work just handed to the io_context (a queued wake-up, a spawned task, a blocking
  // job's result): a helper is called in only from outside the io threads, and only
  // while the resident runs handlers. A resident that waits is woken for the work by
  // Asio itself; an io thread that hands work on takes it next itself, and a helper
  // woken for it cost two threads a wake-up and a sleep each, dozens of times a small
  // file. When one thread does not keep up, the resident's busy spell and the watcher
  // call a helper in.
  void hand_off();
  // Marks the calling thread as one of this context's io threads (the watcher too).
  void enter_io_thread();
  // A helper's count of offers so far, read before it looks for work.
  unsigned long offers_seen() const { return offered_.load(); }
  // A helper thread's wait: true when offered work (or offered any since it read
  // `seen`, so the work it was offered may be waiting), false once shut.
  bool park(unsigned long seen);
  // Releases every parked helper for good.
  void shut();

  // The resident's heartbeat, written by the resident only: it goes up by one as the
  // resident starts to wait for work and by one when that wait returns, so it is odd
  // while the resident waits (or runs the handler the wait gave it), and by two for
  // each handler it runs without waiting.
  void resident_waits() noexcept { advance_beat(1); }
  void resident_woke() noexcept { advance_beat(1); }
  void resident_ran() noexcept { advance_beat(2); }
  unsigned long resident_beat() const noexcept { return beat_.load(std::memory_order_relaxed); }

 private:
  void shutdown() override { shut(); }
  void advance_beat(unsigned long by) noexcept {
    beat_.store(beat_.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
  }

  // offer() counts, then reads parked_; park() counts itself in, then reads offered_
  // (both sequentially consistent): an offer made as a helper parks is seen by one side.
  std::atomic<unsigned long> offered_{0};
  std::atomic<unsigned> parked_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  unsigned wakes_ = 0;  // wake-ups not yet taken by a helper
  std::atomic<unsigned long> beat_{0};
  bool shut_ = false;
};

// The helpers of ex's execution context, or null when it has none (the blocking
// pool, an io_context that is not a Runtime's).
IoHelpers* io_helpers_of(const Executor& ex);

}  // namespace vantor::rt::detail
