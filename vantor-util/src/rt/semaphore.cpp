/*
 * Permits are counted under one mutex in a state shared by the semaphore's copies, the permits
 * held and the acquires in progress. An acquire takes a free permit or queues a waiter and
 * suspends; a dropped permit comes back through give_back(), which grants it to the front waiter
 * or raises the free count. Closing wakes the queue with nothing granted.
 */
#include "rt/semaphore.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "rt/waker.hpp"

namespace vantor::rt {
namespace detail {

struct SemaphoreWaiter {
  std::shared_ptr<Waker> waker;
  bool granted = false;
};

struct SemaphoreState {
  SemaphoreState(const Executor& e, std::size_t n) : ex(e), free(n) {}
  Executor ex;
  mutable std::mutex mutex;
  // Above zero only while waiters is empty: acquires queue only when none is free, and a returned
  // permit is counted only when nobody waits.
  std::size_t free;
  bool closed = false;
  std::deque<std::shared_ptr<SemaphoreWaiter>> waiters;

  void give_back() {
    std::shared_ptr<Waker> wake;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      if (!waiters.empty()) {
        auto w = std::move(waiters.front());
        waiters.pop_front();
        // With one permit held and one waiter, free stays 0 throughout, so the woken acquire must
        // not decrement it.
        w->granted = true;  // handed over directly: nobody can take it in between
        wake = w->waker;
      } else {
        ++free;
      }
    }
    if (wake) wake->fire();
  }
};

}  // namespace detail

Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::move(o.st_);
  }
  return *this;
}

void Permit::release() {
  // Emptying st_ first makes a repeated release a no-op.
  if (auto st = std::move(st_)) st->give_back();
}

Semaphore::Semaphore(const Executor& ex, std::size_t permits)
    : st_(std::make_shared<detail::SemaphoreState>(ex, permits)) {}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lock(st_->mutex);
  if (st_->closed || st_->free == 0 || !st_->waiters.empty()) return std::nullopt;
  --st_->free;
  return Permit(st_);
}

boost::asio::awaitable<std::optional<Permit>> Semaphore::acquire() {
  // Keeps the state alive across the suspension, even if the Semaphore is destroyed meanwhile.
  auto st = st_;
  if (detail::yield_due()) co_await detail::yield_now();
  std::shared_ptr<detail::SemaphoreWaiter> waiter;
  {
    std::lock_guard lock(st->mutex);
    if (st->closed) co_return std::nullopt;
    if (st->free > 0 && st->waiters.empty()) {
      --st->free;
      co_return Permit(st);
    }
    waiter = std::make_shared<detail::SemaphoreWaiter>();  // only a caller that waits needs one
    waiter->waker = detail::Waker::make(st->ex);
    st->waiters.push_back(waiter);
  }
  co_await waiter->waker->wait();
  {
    std::lock_guard lock(st->mutex);
    if (!waiter->granted) {
      std::erase(st->waiters, waiter);  // closed, or our wait was cancelled
      co_return std::nullopt;
    }
  }
  co_return Permit(st);  // granted, even if the wait was cancelled meanwhile
}

void Semaphore::close() {
  std::deque<std::shared_ptr<detail::SemaphoreWaiter>> waiting;
  {
    std::lock_guard lock(st_->mutex);
    st_->closed = true;
    // Waiters granted earlier have already left the queue and keep their permit.
    waiting.swap(st_->waiters);
  }
  for (auto& w : waiting) w->waker->fire();
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(st_->mutex);
  return st_->closed;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(st_->mutex);
  return st_->closed ? 0 : st_->free;
}

}  // namespace vantor::rt
