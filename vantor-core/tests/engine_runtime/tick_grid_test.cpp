// The maintenance task's wake-up instant when it goes quiet: the first tick at or after
// what falls due, and never a time long gone when a half answers "due at once".
#include <gtest/gtest.h>

#include <chrono>

#include "transfer/tick_grid.hpp"

namespace vantor::transfer::engine {
namespace {

using namespace std::chrono_literals;
using T = TickClock::time_point;

T at(std::chrono::milliseconds ms) { return T(ms); }

TEST(TickGrid, AQuietTaskWakesAtTheFirstTickItsDueTimeAllows) {
  const auto period = 250ms;
  const T now = at(10'100ms);  // between the ticks at 10,000 and 10,250 ms
  struct Case {
    const char* what;
    T due;
    T wake;
  };
  const Case cases[] = {
      {"due between two ticks", at(12'010ms), at(12'250ms)},
      {"due on a tick", at(12'000ms), at(12'000ms)},
      {"due at the next tick", at(10'250ms), at(10'250ms)},
      {"due a moment ago", at(10'050ms), at(10'250ms)},
      {"due long ago", at(1ms), at(10'250ms)},
      {"due at once: a half's pass that ended early", T::min(), at(10'250ms)},
      {"due in an hour", at(3'600'000ms), at(3'600'000ms)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(first_tick_for(c.due, now, period).time_since_epoch(), c.wake.time_since_epoch()) << c.what;
}

TEST(TickGrid, TheNextTickIsStrictlyAfterNow) {
  EXPECT_EQ(next_on_grid(at(10'000ms), 250ms), at(10'250ms));
  EXPECT_EQ(next_on_grid(at(10'249ms), 250ms), at(10'250ms));
}

}  // namespace
}  // namespace vantor::transfer::engine
