#pragma once
// Inbox<T>: the channel a task is reached through; any number of senders on any
// thread, one receiving task. Bounded (senders wait while it is full) or unbounded.
//
//   auto inbox = rt::Inbox<Command>::bounded(rt.executor(), 64);
//   if (!co_await inbox->send(std::move(cmd))) ...;          // false: shut
//   while (auto next = co_await rt::receive_until(*inbox, book.deadline())) {
//     if (auto& cmd = *next) handle(*cmd); else book.expire_due(Clock::now());
//   }
//
// shut() ends the inbox for good and discards what is still buffered: it means
// "abort". The end of a stream of messages is a message of its own (Finished{}).
//
// Why not Asio's concurrent_channel: on Boost 1.81, cancelling one pending receive
// (per-operation cancellation) leaves the channel's send side in its "block" state, so
// afterwards try_send fails and senders wait although the buffer has room; and racing
// a receive against a timer loses the message that arrives as the timer wins. Here a
// waiting receiver holds no message: it only waits to be woken and then takes one
// under the inbox's lock, so a cancelled or timed-out wait leaves every message where
// it was.
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/runtime.hpp"
#include "rt/waker.hpp"

namespace vantor::rt {

template <class... Ts>
class Select;
template <class T>
class Receiver;

namespace detail {
// Fires a waker when a deadline passes. The timer's handler holds only a weak
// reference, so a timer that completes late never touches a finished caller.
class Alarm {
 public:
  Alarm(const Executor& ex, Clock::time_point deadline, std::weak_ptr<Waker> waker);
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

void fire_all(std::vector<std::shared_ptr<Waker>>& wakers);
}  // namespace detail

template <class T>
class Inbox {
 public:
  static constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

  // capacity: messages buffered before senders wait (at least 1), or UNBOUNDED.
  // handoff: how the receiver is scheduled when a message wakes it.
  Inbox(const Executor& ex, std::size_t capacity, Handoff handoff = Handoff::queued)
      : ex_(ex), capacity_(capacity ? capacity : 1), handoff_(handoff) {}
  static std::shared_ptr<Inbox> bounded(const Executor& ex, std::size_t capacity, Handoff handoff = Handoff::queued) {
    return std::make_shared<Inbox>(ex, capacity, handoff);
  }
  static std::shared_ptr<Inbox> unbounded(const Executor& ex, Handoff handoff = Handoff::queued) {
    return std::make_shared<Inbox>(ex, UNBOUNDED, handoff);
  }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;
  ~Inbox() { shut(); }

  // Waits while a bounded inbox is full; messages keep the order their sends began.
  // False when the inbox is shut (also while waiting) or the wait was cancelled; the
  // message is then dropped. A message accepted before a cancellation counts: true.
  boost::asio::awaitable<bool> send(T msg) {
    std::shared_ptr<SendWait> wait;
    std::vector<std::shared_ptr<detail::Waker>> wake;
    {
      std::lock_guard lock(mutex_);
      if (shut_ || closed_) co_return false;
      if (senders_.empty() && queue_.size() < capacity_) {
        queue_.push_back(std::move(msg));
        wake.swap(listeners_);
      } else {
        wait = std::make_shared<SendWait>(std::move(msg), detail::Waker::make(ex_));
        senders_.push_back(wait);
      }
    }
    if (!wait) {
      detail::fire_all(wake);
      // Only once the message is in, so a send begun after this one cannot overtake it.
      // A cancelled task skips it: the yield would throw although the message counts.
      if (detail::yield_due()) {
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() == boost::asio::cancellation_type::none) co_await detail::yield_now();
      }
      co_return true;
    }
    co_await wait->waker->wait();
    std::lock_guard lock(mutex_);
    if (wait->delivered) co_return true;
    std::erase(senders_, wait);  // cancelled: the message goes with it
    co_return false;
  }

  // Never waits. On false (full, or shut) msg is left as it was.
  bool try_send(T&& msg) {
    std::vector<std::shared_ptr<detail::Waker>> wake;
    {
      std::lock_guard lock(mutex_);
      if (shut_ || closed_ || !senders_.empty() || queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(msg));
      wake.swap(listeners_);
    }
    detail::fire_all(wake);
    return true;
  }

  // The next message; empty once the inbox has ended (shut, or closed and drained), or
  // when the wait was cancelled.
  boost::asio::awaitable<std::optional<T>> receive() {
    if (detail::yield_due()) co_await detail::yield_now();
    for (;;) {
      std::shared_ptr<detail::Waker> waker;
      {
        std::vector<std::shared_ptr<detail::Waker>> wake;
        std::unique_lock lock(mutex_);
        if (auto msg = take_locked(wake)) {
          lock.unlock();
          detail::fire_all(wake);
          co_return msg;
        }
        if (ended_locked()) co_return std::nullopt;
        waker = detail::Waker::make(ex_, handoff_);
        listeners_.push_back(waker);
      }
      const bool woken = co_await waker->wait();
      if (!woken) {
        unlisten(waker.get());
        co_return std::nullopt;
      }
    }
  }

  // A message that is already there, without waiting.
  std::optional<T> try_receive() {
    std::vector<std::shared_ptr<detail::Waker>> wake;
    std::optional<T> msg;
    {
      std::lock_guard lock(mutex_);
      msg = take_locked(wake);
    }
    detail::fire_all(wake);
    return msg;
  }

  // Ends the inbox: buffered messages are dropped, waiting senders get false, the
  // receiver gets empty. Later sends fail at once.
  void shut() {
    std::deque<T> dropped;
    std::vector<std::shared_ptr<detail::Waker>> wake;
    {
      std::lock_guard lock(mutex_);
      if (shut_) return;
      shut_ = true;
      dropped.swap(queue_);
      for (auto& s : senders_) wake.push_back(s->waker);
      senders_.clear();
      for (auto& l : listeners_) wake.push_back(std::move(l));
      listeners_.clear();
    }
    detail::fire_all(wake);
  }  // dropped messages are destroyed here, outside the lock

  // No further sends; the receiver still gets what was sent before, then the end.
  // Senders already waiting for room still deliver. (What a Sender does when its last
  // copy goes away.)
  void close() {
    std::vector<std::shared_ptr<detail::Waker>> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || shut_) return;
      closed_ = true;
      if (ended_locked()) wake.swap(listeners_);
    }
    detail::fire_all(wake);
  }

  bool is_shut() const {
    std::lock_guard lock(mutex_);
    return shut_;
  }
  // Shut, or closed with nothing left to receive.
  bool has_ended() const {
    std::lock_guard lock(mutex_);
    return ended_locked();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  Executor executor() const { return ex_; }

 private:
  template <class U>
  friend boost::asio::awaitable<std::optional<std::optional<U>>> receive_until(Inbox<U>&, Clock::time_point);
  template <class...>
  friend class Select;

  struct SendWait {
    SendWait(T&& m, std::shared_ptr<detail::Waker> w) : msg(std::move(m)), waker(std::move(w)) {}
    T msg;
    std::shared_ptr<detail::Waker> waker;
    bool delivered = false;
  };

  bool ended_locked() const { return shut_ || (closed_ && queue_.empty() && senders_.empty()); }

  // Takes the first message and lets the first waiting sender's message in behind it.
  std::optional<T> take_locked(std::vector<std::shared_ptr<detail::Waker>>& wake) {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> msg(std::move(queue_.front()));
    queue_.pop_front();
    while (!senders_.empty() && queue_.size() < capacity_) {
      auto s = std::move(senders_.front());
      senders_.pop_front();
      queue_.push_back(std::move(s->msg));
      s->delivered = true;
      wake.push_back(s->waker);
    }
    return msg;
  }

  // For select: registers a waker that fires when a message arrives or the inbox is
  // shut. False when that is already the case (nothing is registered then).
  bool listen(const std::shared_ptr<detail::Waker>& waker) {
    std::lock_guard lock(mutex_);
    if (ended_locked() || !queue_.empty()) return false;
    listeners_.push_back(waker);
    return true;
  }
  void unlisten(const detail::Waker* waker) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const auto& l) { return l.get() == waker; });
  }

  Executor ex_;
  const std::size_t capacity_;
  const Handoff handoff_;
  mutable std::mutex mutex_;
  std::deque<T> queue_;
  std::deque<std::shared_ptr<SendWait>> senders_;
  std::vector<std::shared_ptr<detail::Waker>> listeners_;
  bool shut_ = false;
  bool closed_ = false;
};

// Handles with ownership, for when the ends' lifetimes carry meaning:
//   auto [tx, rx] = rt::channel<Command>(rt.executor(), Inbox<Command>::UNBOUNDED);
// - Sender: copyable; when the last copy is gone the inbox is closed, so the receiver
//   takes what was sent and then sees the end;
// - Receiver: move-only; when it is gone the inbox is shut, so senders fail at once
//   and what was still buffered is dropped.
template <class T>
class Sender {
 public:
  Sender() = default;
  boost::asio::awaitable<bool> send(T msg) { return inbox().send(std::move(msg)); }
  bool try_send(T&& msg) { return inbox().try_send(std::move(msg)); }
  // The receiver is gone: sends fail.
  bool is_closed() const { return !owner_ || owner_->inbox->is_shut(); }
  Inbox<T>& inbox() const { return *owner_->inbox; }
  Executor executor() const { return owner_->inbox->executor(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(const Executor&, std::size_t);
  struct Owner {
    explicit Owner(std::shared_ptr<Inbox<T>> i) : inbox(std::move(i)) {}
    ~Owner() { inbox->close(); }
    std::shared_ptr<Inbox<T>> inbox;
  };
  explicit Sender(std::shared_ptr<Inbox<T>> inbox) : owner_(std::make_shared<Owner>(std::move(inbox))) {}
  std::shared_ptr<Owner> owner_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      if (inbox_) inbox_->shut();
      inbox_ = std::move(o.inbox_);
    }
    return *this;
  }
  ~Receiver() {
    if (inbox_) inbox_->shut();
  }
  boost::asio::awaitable<std::optional<T>> receive() { return inbox_->receive(); }
  std::optional<T> try_receive() { return inbox_->try_receive(); }
  // For receive_until and Select.
  Inbox<T>& inbox() const { return *inbox_; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(const Executor&, std::size_t);
  explicit Receiver(std::shared_ptr<Inbox<T>> inbox) : inbox_(std::move(inbox)) {}
  std::shared_ptr<Inbox<T>> inbox_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(const Executor& ex, std::size_t capacity) {
  auto inbox = std::make_shared<Inbox<T>>(ex, capacity);
  return {Sender<T>(inbox), Receiver<T>(inbox)};
}

// The next message, or the deadline passing, without losing a message that arrives
// as the deadline passes: a message is either handed over or stays in the inbox.
// A message already waiting wins over a deadline that has passed.
//   outer empty: the inbox has ended (shut, or closed and drained); inner empty: the deadline passed (or the wait was
//   cancelled). Clock::time_point::max() means no deadline.
// Safe from a strand or any executor of a multi-threaded io_context; the inbox must
// outlive the call (it does when the caller holds it).
template <class T>
boost::asio::awaitable<std::optional<std::optional<T>>> receive_until(Inbox<T>& inbox, Clock::time_point deadline) {
  using Out = std::optional<std::optional<T>>;
  if (detail::yield_due()) co_await detail::yield_now();
  for (;;) {
    std::shared_ptr<detail::Waker> waker;
    {
      std::vector<std::shared_ptr<detail::Waker>> wake;
      std::unique_lock lock(inbox.mutex_);
      if (auto msg = inbox.take_locked(wake)) {
        lock.unlock();
        detail::fire_all(wake);
        co_return Out(std::in_place, std::move(msg));
      }
      if (inbox.ended_locked()) co_return std::nullopt;
      if (deadline != Clock::time_point::max() && Clock::now() >= deadline) co_return Out(std::in_place);
      waker = detail::Waker::make(inbox.ex_, inbox.handoff_);
      inbox.listeners_.push_back(waker);
    }
    std::optional<detail::Alarm> alarm;
    if (deadline != Clock::time_point::max()) alarm.emplace(inbox.ex_, deadline, waker);
    const bool woken = co_await waker->wait();
    alarm.reset();
    inbox.unlisten(waker.get());
    if (!woken) co_return Out(std::in_place);
  }
}

}  // namespace vantor::rt
