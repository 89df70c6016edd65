#pragma once
// A watched value: one writer publishes, any number of readers take the current value
// or wait for the next publish. Every publish wakes every waiting reader, also when it
// stores the value that was already there. When the writer is dropped (or closed),
// waiting readers learn that no further value will come; the last value stays
// readable.
//
//   auto [status_tx, status_rx] = rt::watch(rt.executor(), Status::Disconnected);
//   status_tx.set(Status::Registered);
//   for (;;) {
//     const bool more = co_await rx.changed();  // false: writer gone
//     if (!more) break;
//     show(rx.get());
//   }
//
// GCC 12 miscompiles a co_await inside a condition (`while (co_await rx.changed())`):
// the awaited coroutine's frame is freed through a garbage pointer, which crashes or
// lets the loop read another frame's memory. Name the awaited result first.
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rt/runtime.hpp"
#include "rt/waker.hpp"

namespace vantor::rt {

namespace detail {
template <class T>
struct WatchState {
  WatchState(const Executor& e, T v) : ex(e), value(std::move(v)) {}
  Executor ex;
  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;  // publishes so far
  bool closed = false;
  std::vector<std::shared_ptr<Waker>> listeners;

  void publish_locked_then_wake(std::unique_lock<std::mutex>& lock) {
    std::vector<std::shared_ptr<Waker>> wake;
    wake.swap(listeners);
    lock.unlock();
    for (auto& w : wake) w->fire();
  }
};
}  // namespace detail

// A reader. Safe to copy, to take by value and to move while a wait is pending: a
// wait holds the shared value and this reader's mark itself, never the reader object,
// so a wait that outlives the object it was started from (a parameter or a temporary
// gone before the wait ends) still reads the watched value and marks it seen.
template <class T>
class WatchReceiver {
 public:
  // A copy starts from the original's mark and keeps its own from then on.
  WatchReceiver(const WatchReceiver& o) : st_(o.st_), mark_(copy_of(o.mark_)) {}
  WatchReceiver& operator=(const WatchReceiver& o) {
    if (this != &o) {
      st_ = o.st_;
      mark_ = copy_of(o.mark_);
    }
    return *this;
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;  // the moved-from reader is empty
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;
  ~WatchReceiver() = default;

  // A copy of the current value; does not count as having seen it.
  T get() const {
    std::lock_guard lock(st_->mutex);
    return st_->value;
  }
  // Whether a publish happened that changed() has not reported yet.
  bool has_changed() const {
    std::lock_guard lock(st_->mutex);
    return st_->version != mark_->seen;
  }
  bool writer_gone() const {
    std::lock_guard lock(st_->mutex);
    return st_->closed;
  }
  // Waits for a publish this reader has not seen (at once if there is one) and marks
  // it seen: true. False once the writer is gone with nothing newer, or when the wait
  // was cancelled. Not a coroutine itself: the wait it returns owns what it uses.
  boost::asio::awaitable<bool> changed() { return wait_changed(st_, mark_); }

 private:
  template <class U>
  friend class WatchSender;
  struct Mark {
    std::uint64_t seen = 0;  // publishes reported so far
  };
  static std::shared_ptr<Mark> copy_of(const std::shared_ptr<Mark>& m) {
    return m ? std::make_shared<Mark>(*m) : nullptr;  // a moved-from reader copies as empty
  }
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
      : st_(std::move(st)), mark_(std::make_shared<Mark>(Mark{seen})) {}

  static boost::asio::awaitable<bool> wait_changed(std::shared_ptr<detail::WatchState<T>> st,
                                                   std::shared_ptr<Mark> mark) {
    for (;;) {
      std::shared_ptr<detail::Waker> waker;
      {
        std::lock_guard lock(st->mutex);
        if (st->version != mark->seen) {
          mark->seen = st->version;
          co_return true;
        }
        if (st->closed) co_return false;
        waker = detail::Waker::make(st->ex);
        st->listeners.push_back(waker);
      }
      const bool woken = co_await waker->wait();
      if (!woken) {
        std::lock_guard lock(st->mutex);
        std::erase(st->listeners, waker);
        co_return false;
      }
    }
  }

  std::shared_ptr<detail::WatchState<T>> st_;
  std::shared_ptr<Mark> mark_;
};

template <class T>
class WatchSender {
 public:
  WatchSender(const Executor& ex, T initial)
      : st_(std::make_shared<detail::WatchState<T>>(ex, std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Stores the value and wakes every waiting reader. After close() it does nothing.
  void set(T value) {
    if (!st_) return;
    std::unique_lock lock(st_->mutex);
    if (st_->closed) return;
    std::swap(st_->value, value);
    ++st_->version;
    st_->publish_locked_then_wake(lock);
  }  // the old value is released here, outside the lock
  T get() const {
    std::lock_guard lock(st_->mutex);
    return st_->value;
  }
  // A reader that reports the publishes after this call.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(st_->mutex);
    return WatchReceiver<T>(st_, st_->version);
  }
  // Readers learn that no further value will come; the same as dropping the writer.
  void close() {
    if (!st_) return;
    std::unique_lock lock(st_->mutex);
    if (st_->closed) return;
    st_->closed = true;
    st_->publish_locked_then_wake(lock);
  }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(const Executor& ex, T initial) {
  WatchSender<T> tx(ex, std::move(initial));
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace vantor::rt
