#pragma once
// The bookkeeping of event subscribers inside the engine's event publisher, and the
// stop guard of the engine's tasks. Generic over the IPC connection and the channel
// types, which belong to the local IPC server and the engine runtime.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "rt/channel.hpp"
#include "util/named_mutex.hpp"

namespace vantor::engine::events {

// One subscriber: the connection (weakly: a dropped connection leaves on its own), its
// subscription mask (bit k + 1 for event kind index k) and its event sender.
// `Connection` offers `bool closed() const`, read under the connection's own lock.
template <class Connection, class EventSender>
struct Subscriber {
  std::weak_ptr<Connection> connection;
  std::shared_ptr<std::atomic<std::uint32_t>> mask;
  std::shared_ptr<EventSender> sender;
};

template <class Connection, class EventSender>
using SubscriberList = Mutexed<std::vector<Subscriber<Connection, EventSender>>>;

template <class Connection, class EventSender>
void add_connection(SubscriberList<Connection, EventSender>& list, std::weak_ptr<Connection> connection,
                    std::shared_ptr<std::atomic<std::uint32_t>> mask, std::shared_ptr<EventSender> sender) {
  auto held = list.lock_ignoring_poison();
  held->push_back({std::move(connection), std::move(mask), std::move(sender)});
}

// Whether some live, unclosed connection subscribes to event kind index k. The list
// lock is held during the scan, one connection's lock at a time inside it.
template <class Connection, class EventSender>
bool live_connections(SubscriberList<Connection, EventSender>& list, unsigned k) {
  if (k + 1 >= 32) return false;
  const std::uint32_t bit = std::uint32_t{1} << (k + 1);
  auto held = list.lock_ignoring_poison();
  for (const auto& s : *held) {
    if (!(s.mask->load() & bit)) continue;
    if (auto c = s.connection.lock(); c && !c->closed()) return true;
  }
  return false;
}

}  // namespace vantor::engine::events

namespace vantor::engine {

// Holds the sender of a task's stop command until it is released: once, on purpose or
// when the guard goes.
template <class Command>
class StopGuard {
 public:
  StopGuard(rt::Sender<Command> sender, Command stop) : sender_(std::move(sender)), stop_(std::move(stop)) {}
  StopGuard(StopGuard&&) noexcept = default;
  StopGuard& operator=(StopGuard&&) = delete;
  ~StopGuard() { release(); }
  // Sends the stop command on the unbounded channel (dropped when it is closed) and
  // lets go of the sender; a second call does nothing.
  void release() {
    auto sender = std::exchange(sender_, std::nullopt);
    if (!sender) return;
    sender->try_send(std::move(stop_));
  }

 private:
  std::optional<rt::Sender<Command>> sender_;
  Command stop_;
};

template <class Command>
void stop_guard_release(StopGuard<Command>& guard) {
  guard.release();
}

}  // namespace vantor::engine
