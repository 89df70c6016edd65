/*
 * Reads wall and monotonic time from the context's own clocks where set, else the system's; a
 * failed or negative wall reading comes out as 0.
 */
#include "engine/relay/context.hpp"

#include <ctime>

namespace vantor::engine::relay {

std::int64_t wall_seconds(const Context& ctx) {
  if (ctx.unix_seconds) return std::max<std::int64_t>(ctx.unix_seconds(), 0);
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec);
}

Clock::time_point mono_now(const Context& ctx) { return ctx.mono_now ? ctx.mono_now() : Clock::now(); }

}  // namespace vantor::engine::relay
