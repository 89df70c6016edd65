/*
 * Non-template parts of the inbox: a deadline timer that wakes a waiter, firing of collected
 * wakers, and a random index.
 */
#include "rt/channel.hpp"

#include <random>

#include "rt/select.hpp"

#include <boost/asio/steady_timer.hpp>

namespace vantor::rt::detail {
namespace asio = boost::asio;

struct Alarm::Impl {
  explicit Impl(const Executor& ex) : timer(ex) {}
  asio::steady_timer timer;
};

Alarm::Alarm(const Executor& ex, Clock::time_point deadline, std::weak_ptr<Waker> waker)
    : impl_(std::make_unique<Impl>(ex)) {
  impl_->timer.expires_at(deadline);
  impl_->timer.async_wait([waker = std::move(waker)](boost::system::error_code ec) {
    // A cancelled wait also completes, with an error, and must not count as the deadline passing.
    if (ec) return;
    if (auto w = waker.lock()) w->fire_here();
  });
}

Alarm::~Alarm() = default;  // destroying the timer cancels its wait

void fire_all(std::vector<std::shared_ptr<Waker>>& wakers) {
  for (auto& w : wakers) w->fire();
  wakers.clear();
}

// n must be at least 1, since n - 1 wraps around for 0; n = 3 yields 0, 1 or 2.
std::size_t random_below(std::size_t n) {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

}  // namespace vantor::rt::detail
