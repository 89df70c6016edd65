#pragma once
// What pairing keeps in state.db: the peer a completed pairing creates (or brings back
// to a freshly paired state), with the secrets it received sealed at rest, and the
// record of used pairing codes (first use wins). Names and secrets come from the other
// device: they are bound as parameters and sealed, never trusted otherwise.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "state/error.hpp"
#include "state/open.hpp"
#include "store/common.hpp"
#include "store/state_db.hpp"

namespace vantor::rt {
class Runtime;
}

namespace vantor::pairing {

struct SuppliedRelay {
  std::string url;
  SecretBytes token;
};

struct PairedPeer {
  std::string display_name;            // normalised (NFC) by the store
  std::vector<std::string> addresses;  // "ip:port", "[v6]:port"
  std::optional<SuppliedRelay> supplied_relay;
  std::array<std::uint8_t, 32> static_public{};
  store::SecretKey32 discovery_secret;
  store::SecretKey32 relay_rendezvous_key;
};

using CapHash = std::array<std::uint8_t, 32>;

// A host's own record of used pairing codes; when present the database is left alone.
class UsedCodeLedger {
 public:
  virtual ~UsedCodeLedger() = default;
  virtual boost::asio::awaitable<Result<bool, state::StateError>> is_used(CapHash cap_hash, std::int64_t now) = 0;
  virtual boost::asio::awaitable<Result<bool, state::StateError>> consume(CapHash cap_hash, std::int64_t now,
                                                                         std::int64_t expires_at) = 0;
};

namespace sqlite_store {

struct SqlitePairingStore {
  store::StateDb db;
  std::shared_ptr<UsedCodeLedger> ledger;  // only a browser host supplies one
};

// The store operations themselves, run inside a job that holds the StateDb mutex.
store::DbResult<std::string> commit_paired_peer_locked(state::OpenedDb& db, const PairedPeer& peer,
                                                       std::int64_t paired_at, std::optional<std::uint8_t> platform);
store::DbResult<bool> consume_pairing_code_locked(store::Connection& c, const CapHash& cap_hash, std::int64_t now,
                                                  std::int64_t expires_at);
store::DbResult<bool> pairing_code_used_locked(store::Connection& c, const CapHash& cap_hash, std::int64_t now);

// Each runs one job on the blocking pool: Io "state.db mutex poisoned" or "blocking
// task failed" as the job runner gives them. The peer id of the committed peer.
boost::asio::awaitable<store::DbResult<std::string>> commit_paired_peer(rt::Runtime& rt, const SqlitePairingStore& store,
                                                                        PairedPeer peer, std::int64_t paired_at,
                                                                        std::optional<std::uint8_t> platform);
// True when this call recorded the code; false when a live record already exists.
boost::asio::awaitable<store::DbResult<bool>> consume_pairing_code(rt::Runtime& rt, const SqlitePairingStore& store,
                                                                   CapHash cap_hash, std::int64_t now,
                                                                   std::int64_t expires_at);

// What this device hands a new peer: its own discovery secret (made when missing) and
// the shared relay with its token.
struct PairingSecrets {
  store::SecretKey32 discovery_secret;
  std::optional<SuppliedRelay> shared_relay;
};
store::DbResult<PairingSecrets> pairing_secrets_locked(state::OpenedDb& db);
boost::asio::awaitable<store::DbResult<PairingSecrets>> pairing_secrets(rt::Runtime& rt, const SqlitePairingStore& store);

}  // namespace sqlite_store
}  // namespace vantor::pairing

namespace vantor::store {
// A record of the code exists whose expiry is later than now.
boost::asio::awaitable<DbResult<bool>> pairing_code_used(rt::Runtime& rt, const pairing::sqlite_store::SqlitePairingStore& s,
                                                         pairing::CapHash cap_hash, std::int64_t now);
}  // namespace vantor::store
