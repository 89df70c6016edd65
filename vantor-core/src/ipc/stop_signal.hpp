#pragma once
// The IPC server's stop: one sender, any number of listeners. A listener is an inbox
// that ends (is closed) when the sender stops or goes away, so a task can wait for it
// together with its other inboxes in one rt::Select.
#include <memory>
#include <mutex>
#include <vector>

#include "rt/channel.hpp"

namespace vantor::ipc {

struct StopTick {};
using StopInbox = rt::Inbox<StopTick>;

class StopSignal;

class StopListener {
 public:
  StopListener() = default;
  StopInbox& inbox() const { return *inbox_; }
  bool stopped() const { return !inbox_ || inbox_->has_ended(); }
  // Another listener of the same signal.
  StopListener listen() const;

 private:
  friend class StopSignal;
  struct State;
  StopListener(std::shared_ptr<State> st, std::shared_ptr<StopInbox> inbox)
      : st_(std::move(st)), inbox_(std::move(inbox)) {}
  static StopListener make(const std::shared_ptr<State>& st);
  std::shared_ptr<State> st_;
  std::shared_ptr<StopInbox> inbox_;
};

class StopSignal {
 public:
  explicit StopSignal(const rt::Executor& ex);
  StopSignal(StopSignal&&) noexcept = default;
  StopSignal& operator=(StopSignal&&) = delete;
  ~StopSignal() { stop(); }  // a dropped sender stops its listeners too
  void stop();
  StopListener listen() const;

 private:
  std::shared_ptr<StopListener::State> st_;
};

}  // namespace vantor::ipc
