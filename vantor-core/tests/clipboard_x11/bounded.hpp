#pragma once
// Calls that must not hang, run where a hang cannot take the test binary with them.
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace vantor::clipboard::testing {

// Runs f on a fresh thread. done() is false when f has not returned within 20 s; the
// thread is then left behind, stuck, holding only what f captured.
class Bounded {
 public:
  template <class F>
  explicit Bounded(F f) {
    auto p = std::make_shared<std::promise<void>>();
    fut_ = p->get_future();
    std::thread([f = std::move(f), p]() mutable {
      f();
      p->set_value();
    }).detach();
  }
  bool done() { return fut_.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }

 private:
  std::future<void> fut_;
};

template <class F>
bool finishes(F f) {
  return Bounded(std::move(f)).done();
}

}  // namespace vantor::clipboard::testing
