#pragma once
// The peer methods (10-14): list page by page, read one, revoke, change the policy,
// set a local alias. Every database access is one job; a committed revocation's
// follow-up (cancel the peer's transfers, close its sessions, rotate the discovery
// secret, tell the remaining peers) runs in a task of its own to its end, so a
// revoked peer never keeps a live session because the client went away.
//
// Trust: peer ids from clients are compared with stored ids byte for byte and never
// used otherwise; a cursor is read only within its length.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "dbq/dbq.hpp"
#include "engine/api/outcome.hpp"
#include "engine/peer_links.hpp"
#include "store/common.hpp"
#include "transfer/engine.hpp"

namespace vantor::engine::api {

// What a revocation and the other changes set in motion around the engine.
class PeerEffects {
 public:
  virtual ~PeerEffects() = default;
  // Control messages to the session hub; queued, never awaited.
  virtual void close_peer(const std::string& peer_id, std::uint32_t code) = 0;
  virtual void offer_secrets_update(const std::string& peer_id) = 0;
  virtual void wake_relays() = 0;
  // Hands the device's new own discovery secret to the discovery service, if it runs.
  virtual boost::asio::awaitable<void> set_own_secret(SecretArray<32> secret) = 0;
  virtual boost::asio::awaitable<void> refresh_discovery_keys() = 0;
  // Reloads the peer into the peer table, which publishes its event.
  virtual boost::asio::awaitable<void> reload_peer(std::string peer_id) = 0;
};

struct PeerDeps {
  rt::Runtime* rt = nullptr;
  dbq::DbRunner db;
  std::shared_ptr<peer_links::PeerLinks> presence;
  transfer::engine::EnginePtr transfers;
  std::shared_ptr<PeerEffects> effects;
  std::uint32_t negotiated = 0;
};

boost::asio::awaitable<Outcome> peers_list(PeerDeps d, protocol::cbor::Map& params);
boost::asio::awaitable<Outcome> peers_get(PeerDeps d, protocol::cbor::Map& params);
boost::asio::awaitable<Outcome> peers_revoke(PeerDeps d, protocol::cbor::Map& params);
boost::asio::awaitable<Outcome> peers_set_policy(PeerDeps d, protocol::cbor::Map& params);
boost::asio::awaitable<Outcome> peers_rename(PeerDeps d, protocol::cbor::Map& params);

}  // namespace vantor::engine::api
