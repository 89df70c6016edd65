#pragma once
// A mutex with a name that records poisoning: when a holder leaves by an exception,
// every later lock fails with "<name> poisoned" instead of handing out state that
// may be half-changed.
//   NamedMutex mutex{"transfer mutex"};
//   auto held = mutex.lock(); if (!held) return unexpected(held.error());
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vantor {

struct PoisonError {
  std::string text;  // "<name> poisoned"
};

class NamedMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(o.m_), exceptions_(o.exceptions_), owns_(o.owns_) { o.m_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() { release(); }
    // Releases early; later destruction does nothing.
    void release() noexcept {
      if (!m_) return;
      if (std::uncaught_exceptions() > exceptions_) m_->poisoned_.store(true);
      if (owns_) m_->mu_.unlock();
      m_ = nullptr;
    }

   private:
    friend class NamedMutex;
    Guard(NamedMutex* m, bool owns) : m_(m), exceptions_(std::uncaught_exceptions()), owns_(owns) {}
    NamedMutex* m_;
    int exceptions_;
    bool owns_;  // false for a guard lent by a holder further up the same thread's stack
  };

  explicit NamedMutex(std::string_view name) : name_(name) {}
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  Result<Guard, PoisonError> lock() {
    mu_.lock();
    if (poisoned_.load()) {
      mu_.unlock();
      return unexpected(PoisonError{name_ + " poisoned"});
    }
    return Guard(this, true);
  }
  // Never waits: empty when another holds the lock or it is poisoned.
  std::optional<Guard> try_lock() {
    if (!mu_.try_lock()) return std::nullopt;
    if (poisoned_.load()) {
      mu_.unlock();
      return std::nullopt;
    }
    return Guard(this, true);
  }
  // Locks even when poisoned (for readers that may still look, e.g. a status flag).
  Guard lock_ignoring_poison() {
    mu_.lock();
    return Guard(this, true);
  }
  // For a caller whose own thread already holds the lock further up its stack: a guard
  // that leaves the lock to that holder but still poisons when left by an exception.
  Guard lend_held() noexcept { return Guard(this, false); }
  bool poisoned() const noexcept { return poisoned_.load(); }
  // Marks the mutex poisoned, as a holder that failed part-way would.
  void poison() noexcept { poisoned_.store(true); }
  const std::string& name() const noexcept { return name_; }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  std::string name_;
};

// State that only its mutex reaches.
template <class T>
class Mutexed {
 public:
  class Ref {
   public:
    T& operator*() const noexcept { return *v_; }
    T* operator->() const noexcept { return v_; }
    void release() noexcept { g_.release(); }

   private:
    friend class Mutexed;
    Ref(NamedMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
    NamedMutex::Guard g_;
    T* v_;
  };

  template <class... A>
  explicit Mutexed(std::string_view name, A&&... a) : mu_(name), v_(std::forward<A>(a)...) {}

  Result<Ref, PoisonError> lock() {
    auto g = mu_.lock();
    if (!g) return unexpected(std::move(g).error());
    return Ref(std::move(*g), &v_);
  }
  std::optional<Ref> try_lock() {
    auto g = mu_.try_lock();
    if (!g) return std::nullopt;
    return Ref(std::move(*g), &v_);
  }
  Ref lock_ignoring_poison() { return Ref(mu_.lock_ignoring_poison(), &v_); }
  // Only while this thread holds the lock further up its stack (see NamedMutex::lend_held).
  Ref lend_held() noexcept { return Ref(mu_.lend_held(), &v_); }
  NamedMutex& mutex() noexcept { return mu_; }

 private:
  NamedMutex mu_;
  T v_;
};

}  // namespace vantor
