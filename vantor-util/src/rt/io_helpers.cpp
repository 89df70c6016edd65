#include "rt/io_helpers.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace vantor::rt::detail {
namespace asio = boost::asio;

void IoHelpers::offer() {
  offered_.fetch_add(1);
  if (parked_.load() == 0) return;  // all at work already, or none
  {
    std::lock_guard lock(mutex_);
    if (shut_ || wakes_ >= parked_.load()) return;
    ++wakes_;
  }
  wake_.notify_one();
}

namespace {
// The helpers of the io_context whose io thread this is, if any.
thread_local const IoHelpers* io_thread_of = nullptr;
}  // namespace

// Out of line, as every read of io_thread_of: a coroutine must not keep the address of
// another thread's variable.
[[gnu::noinline]] void IoHelpers::enter_io_thread() { io_thread_of = this; }

[[gnu::noinline]] void IoHelpers::hand_off() {
  if (io_thread_of == this || (resident_beat() & 1) != 0) return;
  offer();
}

bool IoHelpers::park(unsigned long seen) {
  std::unique_lock lock(mutex_);
  parked_.fetch_add(1);
  if (offered_.load() != seen && !shut_) {
    parked_.fetch_sub(1);
    return true;
  }
  wake_.wait(lock, [this] { return shut_ || wakes_ > 0; });
  parked_.fetch_sub(1);
  if (shut_) return false;
  --wakes_;
  return true;
}

void IoHelpers::shut() {
  {
    std::lock_guard lock(mutex_);
    shut_ = true;
  }
  wake_.notify_all();
}

IoHelpers* io_helpers_of(const Executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  return asio::has_service<IoHelpers>(ctx) ? &asio::use_service<IoHelpers>(ctx) : nullptr;
}

void offer_io_work(const Executor& ex) {
  if (auto* helpers = io_helpers_of(ex)) helpers->hand_off();
}

}  // namespace vantor::rt::detail
