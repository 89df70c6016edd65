#pragma once
// The four records through which the engine describes its peers, transfers, relays
// and pairings to local clients, and the peer policy map. Each travels as a CBOR map
// inside an IPC frame, alone or in a result or event payload.
//
// Encoders (engine side) take the client's negotiated IPC minor and write a newer key
// only when that minor reaches it. Decoders (client side) take the value and the key
// it was found under, accept every key that is present and ignore unknown ones.
// Trust: decoders check types, lengths and codes only; records come from the engine
// over the local link.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/cbor.hpp"
#include "protocol/decode_error.hpp"
#include "protocol/fields.hpp"
#include "util/result.hpp"

namespace vantor::protocol::api {

// The IPC minor version that the receiving client negotiated in its hello.
using Minor = std::uint16_t;

// Platform numbers: 0 unknown, 1 linux, 2 windows, 3 macos, 4 android, 5 ios, 6 web,
// 7 androidtv. Clients below minor 4 do not know androidtv and get 0 instead.
inline constexpr std::uint8_t PLATFORM_UNKNOWN = 0;
inline constexpr std::uint8_t PLATFORM_ANDROIDTV = 7;

// Comments give the wire codes.
enum class PeerStatus : std::uint8_t { trusted, revoked, needs_repair };                 // 1..3
enum class PeerLink : std::uint8_t { offline, connecting, direct, relay };               // 0..3
enum class AcceptMode : std::uint8_t { ask, automatic, deny };                           // 1..3
enum class TransferDirection : std::uint8_t { incoming, outgoing };                      // 1..2
enum class TransferState : std::uint8_t {                                                // 0..12
  unknown, pending_accept, receiving, paused, verifying, completed, cancelled, failed,
  hashing, offered, sending, awaiting_verify, queued,
};
enum class PauseReason : std::uint8_t { user, space };                                   // 1..2
enum class RelayConnection : std::uint8_t { unknown, not_connected, connected };         // 0..2
enum class RelayFailure : std::uint8_t { unreachable, tls_failure, token_refused, relay_error };  // 1..4
enum class ProvisionState : std::uint8_t { ok, renewing, rate_limited, issuance_off, failed, busy };  // 0..5
enum class PairingRole : std::uint8_t { inviter, joiner };                               // 1..2
enum class PairingState : std::uint8_t { waiting, dialing, bound, sas, confirmed };      // 1..5
// Why the relay path of a pairing failed. Read leniently: codes outside 1..7 read as none.
enum class RelayClass : std::uint8_t {                                                   // 1..7
  not_found, unreachable, tls_failure, token_refused, relay_error, timeout, handshake,
};

// A peer's policy. Every key is optional: as a change (method peers.set_policy) an
// absent key leaves a setting unchanged; in a peer record the engine sets all six.
struct PeerPolicy {
  std::optional<AcceptMode> accept_mode;
  fields::NullableU64 max_file_size;         // absent, null (no limit) or a number
  fields::NullableU64 max_incomplete_bytes;  // likewise
  std::optional<std::uint32_t> max_pending_transfers;
  std::optional<bool> clip_send;
  std::optional<bool> clip_receive;
  bool operator==(const PeerPolicy&) const = default;
};

struct PeerRecord {
  std::string peer_id;  // 32 lowercase base32 characters
  std::string name;     // the alias when set, else the display name
  PeerStatus status = PeerStatus::trusted;
  std::string fingerprint;
  std::uint64_t paired_at = 0;
  std::optional<std::uint64_t> last_seen_at;
  PeerLink link = PeerLink::offline;
  PeerPolicy policy;
  std::optional<std::string> display_name;  // minor 1; the engine always sets it
  std::optional<std::string> alias;         // minor 1
  std::optional<std::uint8_t> platform;     // minor 1
  bool operator==(const PeerRecord&) const = default;
};

struct TransferRecord {
  fields::Id16 transfer_id{};
  TransferDirection direction = TransferDirection::incoming;
  std::string peer_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint64_t offset = 0;
  TransferState state = TransferState::unknown;
  std::optional<std::uint32_t> reason_code;  // an ErrorCode number
  std::optional<std::string> path;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::uint64_t> expires_at;
  std::optional<bool> sender_paused;
  std::optional<bool> receiver_paused;
  std::optional<PauseReason> receiver_pause_reason;
  std::optional<PauseReason> sender_pause_reason;  // minor 1
  bool operator==(const TransferRecord&) const = default;
};

struct RelayRecord {
  std::string url;
  bool shared = false;
  RelayConnection connection = RelayConnection::not_connected;
  std::optional<std::string> supplied_by;        // a peer id
  std::optional<RelayFailure> failure_reason;    // minor 1
  std::optional<ProvisionState> provision_state;  // minor 2
  bool operator==(const RelayRecord&) const = default;
};

struct PairingSession {
  fields::Id16 handle{};
  PairingRole role = PairingRole::inviter;
  PairingState state = PairingState::waiting;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::uint64_t> decision_deadline;
  std::optional<std::string> sas;  // six digits
  std::optional<std::string> remote_fingerprint;
  std::optional<std::string> remote_name;
  std::optional<RelayClass> relay_class;  // minor 3
  bool operator==(const PairingSession&) const = default;
};

template <class T>
using Decoded = Result<T, DecodeError>;

cbor::Value encode_peer_policy(const PeerPolicy& p);
cbor::Value encode_peer(const PeerRecord& r, Minor minor);
cbor::Value encode_transfer(const TransferRecord& r, Minor minor);
cbor::Value encode_relay(const RelayRecord& r, Minor minor);
cbor::Value encode_pairing_session(const PairingSession& s, Minor minor);

// `key` is the key the value was found under: a value that is not a map is
// WrongType(key).
Decoded<PeerPolicy> decode_peer_policy(cbor::Value v, std::uint64_t key);
Decoded<PeerRecord> decode_peer(cbor::Value v, std::uint64_t key);
Decoded<TransferRecord> decode_transfer(cbor::Value v, std::uint64_t key);
Decoded<RelayRecord> decode_relay(cbor::Value v, std::uint64_t key);
Decoded<PairingSession> decode_pairing_session(cbor::Value v, std::uint64_t key);

}  // namespace vantor::protocol::api
