#pragma once
// Control messages between a device and a relay server: one canonical CBOR map per
// binary WebSocket message, key 0 holding the kind.
//
// Trust: everything decode_message reads comes from the relay (or, through it, from
// whoever reached it). The decoder checks types, lengths and bounds; whether a kind is
// expected on a given connection is the relay client's to check.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/decode_error.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::protocol::relay {

using ConnectionId = std::array<std::uint8_t, 16>;
// Rendezvous ids and tokens let anyone who holds them reach a device: wiped on release.
using Token = SecretArray<32>;

// Why a device declines an announced connection. Numbers other than 1 and 2 are kept
// as they came, so every value survives a decode and re-encode.
struct Reason {
  enum class Kind : std::uint8_t { busy, unsupported, other };
  Kind kind = Kind::busy;
  std::uint64_t number = 1;  // the wire value, for every kind

  static Reason from_wire(std::uint64_t n) noexcept;
  static Reason busy() noexcept { return from_wire(1); }
  static Reason unsupported() noexcept { return from_wire(2); }
  std::uint64_t wire() const noexcept { return number; }
  bool operator==(const Reason&) const = default;
};

// The relay's own error codes; a space apart from protocol::ErrorCode.
enum class RelayErrorCode : std::uint8_t {
  bad_request = 1, unauthorized, rate_limited, not_found, slot_exists, no_listener,
  timeout, rejected, version_mismatch, limit_exceeded, overloaded,
};
// "BadRequest", "Unauthorized", ...: the names the relay client shows.
std::string_view name(RelayErrorCode c) noexcept;

// Sent by devices.
struct RegisterSlot { Token rendezvous_id; std::uint32_t ttl_secs = 0; };
struct JoinSlot { Token rendezvous_id; };
struct Dial { Token token; };
struct Accept { ConnectionId connection_id{}; };
struct TokenSet { std::vector<Token> tokens; };
struct Decline { ConnectionId connection_id{}; Reason reason; };
// Sent by the relay.
struct Waiting { std::uint64_t value = 0; };
struct Connected {};
struct TokenSetAck { std::uint32_t first = 0; std::uint32_t second = 0; };
struct Incoming { ConnectionId connection_id{}; Token token; std::string text; };
struct RelayError {
  RelayErrorCode code = RelayErrorCode::bad_request;
  std::optional<std::string> message;  // at most RELAY_ERROR_TEXT_MAX bytes
  std::optional<ConnectionId> connection_id;
  std::optional<Reason> reason;
};

// One alternative per kind, in kind order.
using RelayMessage = std::variant<RegisterSlot, JoinSlot, Dial, Accept, TokenSet, Decline,
                                  Waiting, Connected, TokenSetAck, Incoming, RelayError>;

inline constexpr std::size_t RELAY_ERROR_TEXT_MAX = 256;
// Entries allowed in the message map and in every container nested in it; only a
// token set's list may grow to the decoder's own limit.
inline constexpr std::uint64_t RELAY_NESTED_ENTRIES_MAX = 64;

// The kind number that a message travels under: 1-6 from devices, 16-20 from relays.
std::uint64_t kind_of(const RelayMessage& m) noexcept;

Bytes encode_message(const RelayMessage& m);
Result<RelayMessage, DecodeError> decode_message(ByteView bytes);

}  // namespace vantor::protocol::relay
