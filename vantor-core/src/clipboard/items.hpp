#pragma once
// Clipboard items and the hybrid logical clock (HLC). An HLC value holds Unix
// milliseconds in bits 63..16 and a counter in bits 15..0; every step adds 1 to the
// whole value, so a full counter carries into the milliseconds. Values stay at most
// 2^63-1 because they are stored as a signed SQLite INTEGER. Conflicts between
// devices are settled by last-writer-wins on (hlc, origin peer id).
//
// Both operations run with the clipboard mutex held and persist the clock before
// anything changes in memory, so a restart never issues a value it issued before.
// Trust: a received item comes from a peer; its origin is the session's peer id.
#include <cstdint>
#include <optional>
#include <string_view>

#include "clipboard/engine_state.hpp"
#include "protocol/session_msg.hpp"

namespace vantor::clipboard::engine {

// id, hlc (`clock`), BLAKE3-256 of the text, the text.
using ClipboardItem = protocol::session::ClipboardItem;

inline constexpr std::uint64_t HLC_MAX = 9223372036854775807ull;       // 2^63 - 1
inline constexpr std::uint64_t HLC_PHYSICAL_MAX = 281474976710655ull;  // 2^48 - 1
inline constexpr std::int64_t CLIPBOARD_FUTURE_SKEW_MS = 900000;       // 15 minutes

enum class ClipboardApplyOutcome : std::uint8_t {
  Policy = 0,        // sync off, or the sender's receive direction is off
  Duplicate = 1,     // id seen before
  Stale = 2,         // not newer than the current winner
  Applied = 3,       // now the winner and the last received item
  TooLarge = 5,      // longer than the size limit
  HashMismatch = 6,  // text does not match the item's hash
  Drift = 7,         // stamped too far ahead of the local clock
};

// The next local stamp: max(now_ms << 16, last + 1), clamped.
std::uint64_t next_local_hlc(std::uint64_t last_hlc, std::int64_t now_ms);
// The merge of a received value: max(last, received) + 1, clamped.
std::uint64_t merged_hlc(std::uint64_t last_hlc, std::uint64_t received);

// A new local item: stamps, persists the stamp, makes the item the winner. A store
// error leaves the state as it was.
Result<ClipboardItem, state::StateError> prepare_local_item(ClipboardState& state, std::string_view text);

// Judges a received item; see the outcome codes. Errors are the store's.
Result<ClipboardApplyOutcome, state::StateError> apply_remote_item(ClipboardState& state, std::string_view origin,
                                                                   std::uint64_t size_limit, bool sync_enabled,
                                                                   const ClipboardItem& item);

// BLAKE3-256 of the text.
Hash32 text_hash(std::string_view text);

}  // namespace vantor::clipboard::engine
