#pragma once
// The engine's periodic ticks (the transfer maintenance task's, the reconcile loop's):
// instants on a fixed grid of the steady clock, so that ticks that fall due together
// wake the process once between them.
#include <algorithm>
#include <chrono>

namespace vantor::transfer::engine {

using TickClock = std::chrono::steady_clock;

// The next instant after `now` that is a whole number of periods on the steady clock.
inline TickClock::time_point next_on_grid(TickClock::time_point now, TickClock::duration period) {
  const auto since = now.time_since_epoch();
  return TickClock::time_point(since - since % period + period);
}

// The first tick at or after `due`, or the next one after `now` when `due` is already
// past. A half whose re-drive pass ended early still answers "due at once"
// (time_point::min()), which must wake the task at its next tick like any past instant.
inline TickClock::time_point first_tick_for(TickClock::time_point due, TickClock::time_point now,
                                            TickClock::duration period) {
  return next_on_grid(std::max(due, now) - std::chrono::nanoseconds(1), period);
}

}  // namespace vantor::transfer::engine
