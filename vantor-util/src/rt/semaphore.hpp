#pragma once
// A counting semaphore shared by several tasks. Waiting acquirers are served first
// come, first served: a returned permit goes straight to the longest waiter, and
// try_acquire() does not jump the queue. A permit is returned when its holder drops
// it, so it can travel with a stream into whichever task receives the stream.
//
//   rt::Semaphore accept_permits(rt.executor(), 64);
//   auto permit = accept_permits.try_acquire();  // empty: none free, or closed
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "rt/runtime.hpp"

namespace vantor::rt {

namespace detail {
struct SemaphoreState;
}

class Permit {
 public:
  Permit() = default;
  Permit(Permit&& o) noexcept = default;
  Permit& operator=(Permit&& o) noexcept;
  ~Permit() { release(); }
  // Returns the permit now; later calls and the destructor do nothing.
  void release();
  explicit operator bool() const { return st_ != nullptr; }

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<detail::SemaphoreState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::SemaphoreState> st_;
};

// A handle: copies share one semaphore.
class Semaphore {
 public:
  Semaphore(const Executor& ex, std::size_t permits);

  // Waits for a permit. Empty once the semaphore is closed (also while waiting), or
  // when the wait was cancelled.
  boost::asio::awaitable<std::optional<Permit>> acquire();
  // Never waits: empty when none is free, others are already waiting, or closed.
  std::optional<Permit> try_acquire();
  // Later and waiting acquires get nothing; permits already held stay valid.
  void close();
  bool is_closed() const;
  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> st_;
};

}  // namespace vantor::rt
