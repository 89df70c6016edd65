/*
 * Implements Clock on the real system clocks and the runtime's sleep, with one shared instance
 * created on the first call.
 */
#include "clock/clock.hpp"

#include "rt/runtime.hpp"

namespace vantor::clock {
namespace {

class SystemClock final : public Clock {
 public:
  // The prefix selects the namespace function; the bare name would find this method.
  std::int64_t now_unix_ms() const override { return static_cast<std::int64_t>(clock::now_unix_ms()); }
  Instant now_mono() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) const override {
    co_await rt::sleep_for(d);
  }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto shared = std::make_shared<const SystemClock>();
  return shared;
}

}  // namespace vantor::clock
