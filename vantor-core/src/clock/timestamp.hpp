#pragma once
// The time every session operation is given: the wall clock in Unix milliseconds (what
// is stored and sent) and a monotonic instant taken at the same moment (what measures
// elapsed time here). Pure state takes a Timestamp instead of reading a clock, so
// tests pass whatever times they need.
#include <chrono>
#include <cstdint>

namespace vantor::clock {

using Instant = std::chrono::steady_clock::time_point;

// Whole milliseconds since 1970-01-01 UTC; 0 for a clock set before 1970.
std::uint64_t now_unix_ms();

struct Timestamp {
  std::uint64_t unix_ms = 0;
  Instant mono{};

  static Timestamp now();
};

}  // namespace vantor::clock
