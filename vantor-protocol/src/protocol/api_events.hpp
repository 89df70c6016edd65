#pragma once
// The twelve engine events that reach IPC clients in event frames. The engine
// encodes each payload for the minor that the receiving connection negotiated
// (newer keys only for clients that know them); the client decodes every key that
// is present.
//
// Trust: decode_event runs in the client on payloads the engine sent; it checks
// types, lengths and codes. An unknown kind is ignored, not refused.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "protocol/api_records.hpp"
#include "protocol/api_settings.hpp"
#include "protocol/api_status.hpp"
#include "protocol/cbor.hpp"
#include "protocol/decode_error.hpp"
#include "protocol/ipc_frame.hpp"

namespace vantor::protocol::ipc {

using api::Minor;

// Kind 1.
struct PeerChanged {
  api::PeerRecord peer;
  bool operator==(const PeerChanged&) const = default;
};
// Kind 2: a pairing waits for the user's decision on the six digits.
struct PairingSas {
  fields::Id16 handle{};
  std::string sas;  // six digits
  std::string fingerprint;
  std::string remote_name;  // the other device's name: it has no peer id here yet
  std::optional<std::uint64_t> decision_deadline;  // Unix ms; minor 1
  bool operator==(const PairingSas&) const = default;
};
// Kind 3.
struct PairingFinished {
  fields::Id16 handle{};
  bool success = false;
  std::optional<std::string> peer_id;
  std::optional<std::uint32_t> error_code;  // an ErrorCode number
  // The relay class (api::RelayClass) of a pairing that expired (code 110), sent as
  // class + 1 from minor 3; nothing otherwise.
  std::optional<std::uint8_t> relay_class;
  bool operator==(const PairingFinished&) const = default;
};
// Kind 4: an incoming transfer that waits for the user's acceptance.
struct TransferOffered {
  api::TransferRecord transfer;
  bool operator==(const TransferOffered&) const = default;
};
// Kind 5: any other new or changed transfer.
struct TransferChanged {
  api::TransferRecord transfer;
  bool operator==(const TransferChanged&) const = default;
};
// Kind 6.
struct TransferProgress {
  fields::Id16 transfer_id{};
  std::string peer_id;
  api::TransferDirection direction = api::TransferDirection::incoming;
  std::uint64_t bytes_transferred = 0;
  std::uint64_t bytes_stored = 0;  // durably on disk
  std::uint64_t rate = 0;
  bool operator==(const TransferProgress&) const = default;
};
// Kind 7.
struct ClipboardReceived {
  std::string peer_id;  // the sender
  std::uint32_t length = 0;
  bool applied = false;  // put on the local clipboard
  std::optional<fields::Id16> item_id;      // minor 1
  std::optional<std::int64_t> received_at;  // Unix ms, sent as 0 when negative; minor 1
  bool operator==(const ClipboardReceived&) const = default;
};
// Kind 8.
struct PairingSessionChanged {
  api::PairingSession session;
  bool operator==(const PairingSessionChanged&) const = default;
};
// Kind 9. A removed relay has left the relay plan; the record shows it as it was.
struct RelayChanged {
  api::RelayRecord relay;
  bool removed = false;
  bool operator==(const RelayChanged&) const = default;
};
// Kind 10.
struct SettingsChanged {
  std::vector<api::SettingItem> settings;
  bool operator==(const SettingsChanged&) const = default;
};
// Kind 11: a condition was raised or cleared.
struct ConditionChanged {
  api::EngineCondition condition = api::EngineCondition::key_store_unreachable;
  bool active = false;
  bool operator==(const ConditionChanged&) const = default;
};
// Kind 12: the current clipboard text went out.
struct ClipboardSent {
  std::uint32_t length = 0;            // the text's size in bytes
  std::vector<std::string> sent_to;    // peers it was sent to
  std::vector<std::string> too_large;  // peers for which it was too large
  bool operator==(const ClipboardSent&) const = default;
};

using EventVariant =
    std::variant<PeerChanged, PairingSas, PairingFinished, TransferOffered, TransferChanged, TransferProgress,
                 ClipboardReceived, PairingSessionChanged, RelayChanged, SettingsChanged, ConditionChanged,
                 ClipboardSent>;

// One engine event; its wire kind is the alternative's position plus 1.
struct Event : EventVariant {
  using EventVariant::EventVariant;
  std::uint16_t kind() const noexcept { return static_cast<std::uint16_t>(index() + 1); }
  // True only for a settings event with nothing left for a client of this minor:
  // the publisher sends such an event to nobody of that minor.
  bool is_empty_for(Minor minor) const;
  bool operator==(const Event& o) const {
    return static_cast<const EventVariant&>(*this) == static_cast<const EventVariant&>(o);
  }
};

// The items of settings with ids 1..6 that a client of this minor knows, in order.
std::vector<api::SettingItem> filter_settings_for(std::span<const api::SettingItem> settings, Minor minor);

// The kind and payload of the event frame for a client of this minor.
EventFrame encode_event(const Event& e, Minor minor);

// A kind this client does not know (0, 13 and above): the payload was dropped.
struct UnknownEventKind {
  std::uint16_t kind = 0;
  bool operator==(const UnknownEventKind&) const = default;
};
using DecodedEvent = std::variant<Event, UnknownEventKind>;
Result<DecodedEvent, DecodeError> decode_event(std::uint16_t kind, cbor::Map payload);

}  // namespace vantor::protocol::ipc
