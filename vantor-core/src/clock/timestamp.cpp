/*
 * Reads the wall clock in whole milliseconds, giving 0 when the read fails, and pairs it with a
 * steady instant.
 */
#include "clock/timestamp.hpp"

#include <ctime>

namespace vantor::clock {

std::uint64_t now_unix_ms() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

Timestamp Timestamp::now() { return Timestamp{now_unix_ms(), std::chrono::steady_clock::now()}; }

}  // namespace vantor::clock
