#pragma once
// The engine's relay tables: one running listener per planned relay (with the token
// set it keeps registered and its two companion tasks), and the relay status last
// published for each. Lock order: listener table, then status table, then the
// provisioning refresh map; all are held only for synchronous work. A lock whose
// holder failed is still taken and its data used.
#include <memory>
#include <unordered_map>

#include "engine/relay/plan.hpp"
#include "protocol/api_records.hpp"
#include "relay_client/listener.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "util/named_mutex.hpp"

namespace vantor::engine::relay {

// How the engine shows one relay to its clients.
using RelayStatus = protocol::api::RelayRecord;

// The running listener's handle, shared by the entry, its two tasks and the relayed
// accepts in flight; when the last share goes, its command channel closes and the
// listener ends. Its announcement receiver belongs to the forwarding task.
using ListenerShare = std::shared_ptr<relay_client::listener::ListenerHandle>;

struct ListenerEntry {
  SecretBytes access_token;
  rt::WatchSender<TokenList> tokens;  // the set the listener keeps registered
  ListenerShare handle;
  rt::TaskHandle forward_task;
  rt::TaskHandle status_task;
  bool shared = false;
  bool provisioned = false;

  ListenerEntry(SecretBytes token, rt::WatchSender<TokenList> token_set, ListenerShare share)
      : access_token(std::move(token)), tokens(std::move(token_set)), handle(std::move(share)) {}
  ListenerEntry(ListenerEntry&&) noexcept = default;
  ListenerEntry& operator=(ListenerEntry&&) = delete;
  // Dropping the entry aborts its tasks and closes the token set; the access token
  // wipes itself.
  ~ListenerEntry() {
    forward_task.abort();
    status_task.abort();
  }
};

struct ListenerTable : Mutexed<std::unordered_map<RelayKey, ListenerEntry, RelayKeyHash>> {
  ListenerTable() : Mutexed("relay listener table") {}
};

struct StatusTable : Mutexed<std::unordered_map<RelayKey, RelayStatus, RelayKeyHash>> {
  StatusTable() : Mutexed("relay status table") {}
};

}  // namespace vantor::engine::relay
