#pragma once
// The two results that describe the engine itself: the answer to the hello that
// opens every IPC connection (method 0) and the status snapshot (method 1), with the
// clipboard status nested in the snapshot.
//
// Trust: the engine encodes, the desktop client decodes what the engine answered.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/api_records.hpp"
#include "protocol/cbor.hpp"

namespace vantor::protocol::api {

// The engine's conditions; wire codes 1..3 (index + 1). Shared with event kind 11.
enum class EngineCondition : std::uint8_t { key_store_unreachable, storage_failure, clipboard_backend_failed };

// Method 0. Every key always present; the version is the engine's own, not the
// minor that the connection negotiated.
struct HelloResult {
  std::uint16_t ipc_major = 0;
  std::uint16_t ipc_minor = 0;
  std::string engine_version;
  std::string peer_id;       // this device, 32 characters
  std::string display_name;  // this device's current name
  bool daemon = false;       // the engine runs as a background service of its own
  bool operator==(const HelloResult&) const = default;
};
cbor::Value encode_hello_result(const HelloResult& h);
Decoded<HelloResult> decode_hello_result(cbor::Value v);

// Wire codes 0..2: how the clipboard backend learns of local changes.
enum class ClipboardMode : std::uint8_t { none, event_driven, polling };
// Wire codes 1..4: why the backend does not work.
enum class ClipboardReason : std::uint8_t { no_backend, no_session, unsupported_session, backend_error };
struct ClipboardStatus {
  ClipboardMode mode = ClipboardMode::none;
  bool apply = false;
  std::optional<ClipboardReason> reason;
  std::optional<bool> concealed;
  bool operator==(const ClipboardStatus&) const = default;
};
cbor::Value encode_clipboard_status(const ClipboardStatus& s);
// The value found under `key` of the snapshot: not a map is WrongType(key).
Decoded<ClipboardStatus> decode_clipboard_status(cbor::Value v, std::uint64_t key);

// Wire codes 0..2: the engine does not report on relay links, none is connected,
// at least one is connected.
enum class RelaySummary : std::uint8_t { not_reported, none_connected, connected };

// Method 1. Keys 6 to 8 reach clients of minor 1 and later only.
struct StatusSnapshot {
  std::string peer_id;
  std::string display_name;
  std::uint64_t linked_peers = 0;          // peers with a live session; sent saturated at 2^32-1
  RelaySummary relay_summary = RelaySummary::not_reported;
  std::uint64_t unfinished_transfers = 0;  // sent saturated at 2^32-1
  std::optional<std::string> fingerprint;  // this device's, 32 lowercase hex characters
  std::vector<EngineCondition> conditions; // the active ones; absent on the wire reads as none
  std::optional<ClipboardStatus> clipboard; // the engine always sets it
  bool operator==(const StatusSnapshot&) const = default;
};
cbor::Value encode_status(const StatusSnapshot& s, Minor minor);
Decoded<StatusSnapshot> decode_status(cbor::Value v);

}  // namespace vantor::protocol::api
