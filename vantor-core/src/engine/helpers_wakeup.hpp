#pragma once
// Per-peer wake-ups: a task that works for one peer waits on its signal, and others
// nudge it when something concerning that peer changed. A signal given while nobody
// waits is remembered (once), so a nudge before the wait is never lost.
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "rt/channel.hpp"
#include "util/named_mutex.hpp"

namespace vantor::engine {

class PeerWakeup {
 public:
  explicit PeerWakeup(const rt::Executor& ex) : inbox_(rt::Inbox<Nudge>::bounded(ex, 1)) {}
  // Remembered when nobody waits; wakes one waiter otherwise. Never blocks.
  void signal() { inbox_->try_send(Nudge{}); }
  // True once signalled; false when the wait was cancelled.
  boost::asio::awaitable<bool> wait();

 private:
  struct Nudge {};
  std::shared_ptr<rt::Inbox<Nudge>> inbox_;
};

using PeerWakeups = Mutexed<std::unordered_map<std::string, std::shared_ptr<PeerWakeup>>>;

// Signals the peer's wake-up once; an unknown peer id does nothing.
void notify_peer(PeerWakeups& table, const std::string& peer_id);
// Signals every entry once.
void notify_all_peers(PeerWakeups& table);

}  // namespace vantor::engine
