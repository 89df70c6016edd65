#include "rt/channel.hpp"

#include <mutex>

#include <boost/asio/steady_timer.hpp>

namespace vantor::rt::detail {
namespace asio = boost::asio;

struct DeadlineCancel::Impl {
  explicit Impl(const Executor& ex) : timer(ex) {}
  std::mutex mutex;  // orders emits against finish()
  bool done = false;
  bool fired = false;
  asio::steady_timer timer;
};

std::shared_ptr<DeadlineCancel> DeadlineCancel::make(const Executor& ex) {
  return std::shared_ptr<DeadlineCancel>(new DeadlineCancel(ex));
}

DeadlineCancel::DeadlineCancel(const Executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
DeadlineCancel::~DeadlineCancel() = default;

void DeadlineCancel::arm(Clock::time_point deadline) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->done) return;
  impl_->timer.expires_at(deadline);
  impl_->timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->fire(asio::cancellation_type::total, true);
  });
}

void DeadlineCancel::forward(asio::cancellation_type type) { fire(type, false); }

void DeadlineCancel::fire(asio::cancellation_type type, bool from_deadline) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->done) return;
  if (from_deadline) impl_->fired = true;
  signal_.emit(type);
}

bool DeadlineCancel::finish() {
  std::lock_guard lock(impl_->mutex);
  impl_->done = true;
  impl_->timer.cancel();
  return impl_->fired;
}

}  // namespace vantor::rt::detail
