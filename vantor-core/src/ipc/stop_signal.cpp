/*
 * Spreads one stop to many inboxes through a State shared by the signal and its listeners. Its
 * mutex orders registration against the stop, so a new inbox is either on the list that stop takes
 * or closed at birth.
 */
#include "ipc/stop_signal.hpp"

namespace vantor::ipc {

struct StopListener::State {
  explicit State(const rt::Executor& e) : ex(e) {}
  rt::Executor ex;
  std::mutex mutex;
  bool stopped = false;
  std::vector<std::weak_ptr<StopInbox>> listeners;
};

StopListener StopListener::make(const std::shared_ptr<State>& st) {
  auto inbox = std::make_shared<StopInbox>(st->ex, 1);
  {
    std::lock_guard lock(st->mutex);
    if (!st->stopped) {
      // Listeners dropped since the last registration are cleared here, so the list does not keep
      // growing.
      std::erase_if(st->listeners, [](const auto& w) { return w.expired(); });
      st->listeners.push_back(inbox);
      return StopListener(st, std::move(inbox));
    }
  }
  inbox->close();  // born after the stop: ended at once
  return StopListener(st, std::move(inbox));
}

StopListener StopListener::listen() const { return make(st_); }

StopSignal::StopSignal(const rt::Executor& ex) : st_(std::make_shared<StopListener::State>(ex)) {}

StopListener StopSignal::listen() const { return StopListener::make(st_); }

void StopSignal::stop() {
  // A moved-from signal has no state, yet its destructor still calls this.
  if (!st_) return;
  std::vector<std::weak_ptr<StopInbox>> listeners;
  {
    std::lock_guard lock(st_->mutex);
    if (st_->stopped) return;
    st_->stopped = true;
    listeners.swap(st_->listeners);
  }
  // Closed outside the lock, so a task woken by the close can call listen without blocking on it.
  for (auto& w : listeners)
    if (auto inbox = w.lock()) inbox->close();
}

}  // namespace vantor::ipc
