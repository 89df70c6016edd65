#pragma once
// The engine's peer table: the last peer record published for each peer, so that a
// reload can tell the peer-change filter what clients saw before. Reloads run one at a
// time (the reload lock, held across the database job); the table's own mutex is held
// for one insertion only. Discovery keys: the trusted peers' discovery secrets, handed
// to the discovery service whenever trust may have changed.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "protocol/api_records.hpp"
#include "rt/semaphore.hpp"
#include "store/peers.hpp"
#include "util/named_mutex.hpp"

namespace vantor::engine {
class EngineRecord;
struct StoredPeer;
}

namespace vantor::engine::peer_table {

class PeerTable {
 public:
  explicit PeerTable(const rt::Executor& ex) : reload_lock(ex, 1) {}
  // Stores the record and answers the one it replaces.
  std::optional<protocol::api::PeerRecord> replace(const std::string& peer_id, protocol::api::PeerRecord record);
  std::optional<protocol::api::PeerRecord> get(const std::string& peer_id);

  rt::Semaphore reload_lock;

 private:
  Mutexed<std::map<std::string, protocol::api::PeerRecord, std::less<>>> records_{"peer table mutex"};
};

// The stored peer as the API shows it.
StoredPeer stored_peer_of(const store::PeerRow& row);

// Reads one peer and publishes `peer.changed`; every failure ends it silently.
boost::asio::awaitable<void> reload(std::shared_ptr<EngineRecord> engine, std::string peer_id);
// The same in a detached task that keeps the engine alive until it is done.
void reload_later(const std::shared_ptr<EngineRecord>& engine, std::string peer_id);
// Every peer in the store (after start).
void reload_later(const std::shared_ptr<EngineRecord>& engine);
// Hands the trusted peers' discovery secrets to the discovery service, if one runs.
boost::asio::awaitable<void> refresh_discovery_keys(std::shared_ptr<EngineRecord> engine);
void refresh_discovery_later(const std::shared_ptr<EngineRecord>& engine);

}  // namespace vantor::engine::peer_table
