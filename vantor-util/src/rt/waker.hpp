#pragma once
// The wake-up that the runtime's waiting primitives (inbox, one-shot reply, watched
// value, semaphore, select) are built on: any thread may fire it; one task awaits it.
// Internal to rt/; other modules use those primitives instead.
#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>

#include "rt/runtime.hpp"

namespace vantor::rt::detail {

class PendingWaits;
class IoHelpers;

class Waker : public std::enable_shared_from_this<Waker> {
  struct Key {};  // make() is the only way in

 public:
  // ex: the executor whose context owns the waits (their handlers are destroyed with
  // it if still pending when it shuts down).
  static std::shared_ptr<Waker> make(const Executor& ex, Handoff handoff = Handoff::queued);
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // From any thread; only the first call counts. Never runs the waiter inline.
  void fire();
  // fire() from a handler running on ex's own context (a timer's): the waiter runs next
  // on this thread, as a continuation, and calls no helper in.
  void fire_here();
  bool fired() const;

  // Completes with true once fired (at once if it already was), or with false when the
  // wait is cancelled through the caller's cancellation slot. One wait at a time.
  boost::asio::awaitable<bool> wait();

  // Internal: drops a pending wait without completing it (its context shuts down).
  void abandon();

  Waker(Key, const Executor& ex, Handoff handoff);

 private:
  friend class PendingWaits;
  void start(boost::asio::any_completion_handler<void(bool)> handler);
  void cancel();
  void fire_with(Handoff handoff);
  void deliver_fired(boost::asio::any_completion_handler<void(bool)> h, Handoff handoff);

  Executor ex_;
  const Handoff handoff_;
  PendingWaits* registry_;  // a service of ex_'s context: lives as long as the context
  IoHelpers* helpers_;      // likewise, or null: woken for a queued hand-off
  mutable std::mutex mutex_;
  bool fired_ = false;
  bool abandoned_ = false;
  bool delivering_ = false;  // a fired completion is queued and has not run yet
  bool revoked_ = false;     // ... and the waiter was cancelled meanwhile
  // Moved only with swap(): Boost 1.81's move assignment of any_completion_handler
  // wraps the handler in itself without end.
  boost::asio::any_completion_handler<void(bool)> waiting_;
  // The registry's list of pending waits, guarded by its mutex; listed_ is also read
  // without it by the destructor, which touches the registry only while listed.
  Waker* prev_ = nullptr;
  Waker* next_ = nullptr;
  std::atomic<bool> listed_{false};
};

}  // namespace vantor::rt::detail
