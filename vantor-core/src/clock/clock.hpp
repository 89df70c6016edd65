#pragma once
// The time the clipboard engine reads: the wall clock for its hybrid logical clock,
// a monotonic clock for the ages of what it keeps, and sleeps measured on that same
// monotonic clock. Tests hand in a clock they move by hand.
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "clock/timestamp.hpp"

namespace vantor::clock {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix milliseconds; 0 for a system time before 1970.
  virtual std::int64_t now_unix_ms() const = 0;
  virtual Instant now_mono() const = 0;
  // Completes once now_mono() has moved on by d (or the wait is cancelled).
  virtual boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) const = 0;
};

std::shared_ptr<const Clock> system_clock();

}  // namespace vantor::clock
