#pragma once
// The store operations the session hub runs against state.db. Each call blocks: the
// hub runs it on the blocking pool (the database job queue) and awaits it in place,
// so one command or batch of session actions is applied whole. PeerChange
// notifications go on an unbounded channel and never wait.
//
// Trust: the values passed in come from peers (names, secrets, sequence numbers);
// implementations bind them as parameters and seal secrets before storing them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "state/error.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::engine::stores {

using StaticKey = std::array<std::uint8_t, 32>;

enum class PeerStatus : std::uint8_t { trusted, revoked, needs_repair };

struct PeerByKey {
  std::string peer_id;
  PeerStatus status = PeerStatus::trusted;
};

// kind 1 discovery secret, 2 display name and platform, 3 supplied relay; 0 others.
struct PeerChange {
  std::uint8_t kind = 0;
  std::string peer_id;
};

struct SharedRelay {
  std::string url;
  SecretBytes token;
};

// What a peer's SECRETS_UPDATE carries.
struct PeerUpdate {
  std::uint64_t update_seq = 0;
  std::optional<SecretArray<32>> discovery_secret;
  std::optional<SharedRelay> relay;
  bool relay_removed = false;
};

struct AppliedUpdate {
  std::uint64_t ack_seq = 0;  // the number to acknowledge
  bool relay_changed = false;
};

// A secrets update owed to a peer: this device's own shareable secrets.
struct OwedUpdate {
  std::uint64_t update_seq = 0;
  std::optional<SecretArray<32>> discovery_secret;
  std::optional<SharedRelay> relay;
  bool relay_removed = false;  // true exactly when no relay is shared
};

class HubStore {
 public:
  virtual ~HubStore() = default;

  // The static key of a peer whose status is trusted; none otherwise.
  virtual Result<std::optional<StaticKey>, state::StateError> trusted_static_key(const std::string& peer_id) = 0;
  // The peer that holds this static key; none when no row or an unknown status.
  virtual Result<std::optional<PeerByKey>, state::StateError> peer_by_static_key(const StaticKey& key) = 0;
  // trusted -> needs_repair; no change is no error.
  virtual Result<void, state::StateError> mark_needs_repair(const std::string& peer_id) = 0;
  virtual Result<void, state::StateError> touch_last_seen(const std::string& peer_id, std::int64_t unix_ms) = 0;
  virtual Result<void, state::StateError> set_name_and_platform(const std::string& peer_id,
                                                                const std::string& display_name,
                                                                std::uint8_t platform) = 0;
  // Applies an update newer than the last one applied (and not for a revoked peer);
  // otherwise writes nothing and answers the number already applied.
  virtual Result<AppliedUpdate, state::StateError> apply_peer_update(const std::string& peer_id,
                                                                     const PeerUpdate& update) = 0;
  // Raises secrets_update_acked to update_seq when above it and not above our own number.
  virtual Result<void, state::StateError> ack_secrets_update(const std::string& peer_id, std::int64_t update_seq) = 0;
  virtual Result<std::optional<OwedUpdate>, state::StateError> secrets_update_state(const std::string& peer_id) = 0;

  // Never waits; a notification nobody reads any more is dropped.
  virtual void notify(PeerChange change) = 0;
};

}  // namespace vantor::engine::stores
