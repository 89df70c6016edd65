#include "engine/helpers_wakeup.hpp"

namespace vantor::engine {

boost::asio::awaitable<bool> PeerWakeup::wait() {
  auto got = co_await inbox_->receive();
  co_return got.has_value();
}

// A poisoned table is still used: its entries are only signals.
void notify_peer(PeerWakeups& table, const std::string& peer_id) {
  auto held = table.lock_ignoring_poison();
  if (auto it = held->find(peer_id); it != held->end()) it->second->signal();
}

void notify_all_peers(PeerWakeups& table) {
  auto held = table.lock_ignoring_poison();
  for (auto& [id, wakeup] : *held) wakeup->signal();
}

}  // namespace vantor::engine
