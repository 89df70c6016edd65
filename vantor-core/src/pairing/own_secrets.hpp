#pragma once
// What this side of a pairing hands the other: the inviter sends its discovery secret,
// its shared relay and a fresh relay rendezvous key for the pair; the joiner sends its
// discovery secret alone (it uses the key the inviter sends).
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "pairing/sqlite_store.hpp"

namespace vantor::pairing::exchange {

struct OwnSecrets {
  store::SecretKey32 discovery_secret;
  std::optional<SuppliedRelay> shared_relay;  // always none on the joiner's side
  std::optional<std::string> name;            // none on the joiner's side
  std::optional<store::SecretKey32> relay_rendezvous_key;
};

enum class PeerSuppliesRelay : bool { no = false, yes = true };

// The secrets and a second copy of the relay rendezvous key.
boost::asio::awaitable<store::DbResult<std::pair<OwnSecrets, std::optional<store::SecretKey32>>>> own_secrets(
    rt::Runtime& rt, std::optional<std::string> name, const sqlite_store::SqlitePairingStore& store,
    PeerSuppliesRelay peer_supplies_relay);

}  // namespace vantor::pairing::exchange
