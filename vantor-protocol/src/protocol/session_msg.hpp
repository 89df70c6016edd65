#pragma once
// The twenty messages two devices exchange inside an authenticated session, their
// payload maps, and the field rules checked before a message is sent.
//
// Trust: decode_payload reads values that a peer sent; it checks every type, bound
// and cross-field rule, so a decoded message needs no further shape checks. Whether a
// message is welcome at this point of the session is the session channel's call.
// Secrets (pairing proof, discovery secret, rendezvous key, relay token) live in
// self-wiping types; the temporary trees of types 48, 51 and 64 are wiped after encoding.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/cbor.hpp"
#include "protocol/decode_error.hpp"
#include "protocol/fields.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::protocol::session {

inline constexpr std::uint8_t MSG_HELLO = 1;
inline constexpr std::uint8_t MSG_CAPABILITIES = 2;
inline constexpr std::uint8_t MSG_ERROR = 3;
inline constexpr std::uint8_t MSG_PING = 4;
inline constexpr std::uint8_t MSG_PONG = 5;
inline constexpr std::uint8_t MSG_CLIPBOARD_ITEM = 16;
inline constexpr std::uint8_t MSG_TRANSFER_OFFER = 32;
inline constexpr std::uint8_t MSG_TRANSFER_ACCEPT = 33;
inline constexpr std::uint8_t MSG_TRANSFER_DATA = 34;
inline constexpr std::uint8_t MSG_TRANSFER_FIN = 36;
inline constexpr std::uint8_t MSG_TRANSFER_CANCEL = 37;
inline constexpr std::uint8_t MSG_TRANSFER_STATUS = 38;
inline constexpr std::uint8_t MSG_TRANSFER_RESUME = 39;
inline constexpr std::uint8_t MSG_TRANSFER_PAUSE = 40;
inline constexpr std::uint8_t MSG_PAIRING_PROOF = 48;
inline constexpr std::uint8_t MSG_SAS_REVEAL = 49;
inline constexpr std::uint8_t MSG_SAS_DECISION = 50;
inline constexpr std::uint8_t PAIRING_SECRETS = 51;
inline constexpr std::uint8_t SECRETS_UPDATE = 64;
inline constexpr std::uint8_t MSG_SECRETS_ACK = 65;

// Whether the byte names one of the twenty message types.
bool is_message_type(std::uint8_t type) noexcept;
// Types 48, 51 and 64: their encoding trees are wiped after use.
bool carries_secret(std::uint8_t type) noexcept;

using Id = std::array<std::uint8_t, 16>;      // transfer or clipboard item id
using Hash32 = std::array<std::uint8_t, 32>;  // BLAKE3 hashes and other public 32-byte values
using Secret32 = SecretArray<32>;
using Capability = fields::Capability;        // id, critical flag, bool/number/text/number list
using CapabilityValue = fields::CapabilityValue;
using RelayConfig = fields::RelayConfig;      // "wss://" URL and access token (wiped on release)

// Platform as the hello carries it: 0 unknown, 1 linux, 2 windows, 3 macos, 4 android,
// 5 ios, 6 web, 7 androidtv. Numbers from 8 on come from newer peers and are kept as
// received, so they survive a decode and re-encode.
struct HelloPlatform {
  std::uint64_t number = 0;
  bool recognised() const noexcept { return number < 8; }
};

struct Hello {
  static constexpr std::uint8_t TYPE = MSG_HELLO;
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::string name;   // device name, 1..64 bytes
  std::string agent;  // the sending software, 1..128 bytes
  HelloPlatform platform;
  std::uint64_t time_ms = 0;  // sender's wall clock, Unix milliseconds
  std::vector<std::uint16_t> supported_majors;  // non-empty, strictly ascending
};

struct Capabilities {
  static constexpr std::uint8_t TYPE = MSG_CAPABILITIES;
  std::vector<Capability> entries;  // strictly ascending ids
};

struct ErrorMessage {
  static constexpr std::uint8_t TYPE = MSG_ERROR;
  std::uint32_t code = 0;  // raw number; ErrorCode::from_u16 reads it
  bool fatal = false;      // a fatal error ends the session
  std::optional<std::string> text;  // at most 512 bytes
};

struct Ping {
  static constexpr std::uint8_t TYPE = MSG_PING;
  std::uint64_t value = 0;
};

struct Pong {
  static constexpr std::uint8_t TYPE = MSG_PONG;
  std::uint64_t value = 0;
};

struct ClipboardItem {
  static constexpr std::uint8_t TYPE = MSG_CLIPBOARD_ITEM;
  Id id{};
  std::uint64_t clock = 0;  // hybrid logical clock time
  Hash32 hash{};            // BLAKE3 of the text
  std::string text;
};

struct TransferOffer {
  static constexpr std::uint8_t TYPE = MSG_TRANSFER_OFFER;
  Id transfer_id{};
  std::string name;  // file name, 1..255 bytes
  std::uint64_t size = 0;
  Hash32 hash{};  // BLAKE3, the only algorithm (written as 1)
  std::uint32_t chunk_size = 0;
  bool resume_only = false;  // valid only for a transfer the receiver already holds
  std::optional<std::string> media_type;  // 1..127 bytes
};

struct TransferAccept {
  static constexpr std::uint8_t TYPE = MSG_TRANSFER_ACCEPT;
  Id transfer_id{};
  // Durable offset when accepted; none declines (and closes the stream).
  std::optional<std::uint64_t> offset;
  bool accepted() const noexcept { return offset.has_value(); }
};

struct TransferData {
  static constexpr std::uint8_t TYPE = MSG_TRANSFER_DATA;
  std::uint64_t offset = 0;
  Bytes data;
};

struct TransferFin {
  static constexpr std::uint8_t TYPE = MSG_TRANSFER_FIN;
  Id transfer_id{};
};

struct TransferCancel {
  static constexpr std::uint8_t TYPE = MSG_TRANSFER_CANCEL;
  Id transfer_id{};
  std::uint32_t code = 0;
  std::optional<std::string> text;  // at most 512 bytes
};

struct TransferStatus {
  static constexpr std::uint8_t TYPE = MSG_TRANSFER_STATUS;
  struct Known {
    std::uint8_t state = 0;  // transfer state code 0..12 (0 unknown)
    std::optional<std::uint64_t> offset;
  };
  Id transfer_id{};
  std::optional<Known> known;  // none: the sender does not know the transfer
};

struct TransferResume {
  static constexpr std::uint8_t TYPE = MSG_TRANSFER_RESUME;
  Id transfer_id{};
};

struct TransferPause {
  static constexpr std::uint8_t TYPE = MSG_TRANSFER_PAUSE;
  Id transfer_id{};
};

struct PairingProof {
  static constexpr std::uint8_t TYPE = MSG_PAIRING_PROOF;
  Secret32 proof;
  std::string name;  // 1..64 bytes
};

struct SasReveal {
  static constexpr std::uint8_t TYPE = MSG_SAS_REVEAL;
  Hash32 value{};
};

struct SasDecision {
  static constexpr std::uint8_t TYPE = MSG_SAS_DECISION;
  bool accepted = false;
};

struct PairingSecrets {
  static constexpr std::uint8_t TYPE = PAIRING_SECRETS;
  Secret32 discovery_secret;
  std::optional<Secret32> rendezvous_key;
  std::optional<RelayConfig> relay;
  std::optional<std::string> display_name;  // 1..64 bytes
};

struct SecretsUpdate {
  static constexpr std::uint8_t TYPE = SECRETS_UPDATE;
  std::uint64_t update_seq = 0;
  std::optional<Secret32> discovery_secret;
  std::optional<RelayConfig> relay;
  bool relay_removed = false;  // never together with a relay
};

struct SecretsAck {
  static constexpr std::uint8_t TYPE = MSG_SECRETS_ACK;
  std::uint64_t update_seq = 0;  // the peer's update_seq applied
};

// Move-only: the secret-carrying variants cannot be copied by accident.
using Message =
    std::variant<Hello, Capabilities, ErrorMessage, Ping, Pong, ClipboardItem, TransferOffer, TransferAccept,
                 TransferData, TransferFin, TransferCancel, TransferStatus, TransferResume, TransferPause,
                 PairingProof, SasReveal, SasDecision, PairingSecrets, SecretsUpdate, SecretsAck>;

// The wire type byte of the message.
std::uint8_t type_of(const Message& m) noexcept;

// The payload map of a received message of the given type. Keys it does not know are
// ignored; whatever it does not keep is wiped. A value that is not a map: NotAMap.
Result<Message, DecodeError> decode_payload(std::uint8_t type, cbor::Value value);

// The payload map of a message; optional keys only when the message holds them.
// Trees of types 48, 51 and 64 hold secret copies: put them in a ScratchValue
// flagged carries_secret, as encode_message does.
cbor::Value encode_payload(const Message& m);

// The field rules a message must meet before it is sent; the first broken one.
Result<void, DecodeError> validate_message(const Message& m);

}  // namespace vantor::protocol::session
