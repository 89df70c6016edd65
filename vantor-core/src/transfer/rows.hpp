#pragma once
// The transfer rows of state.db as the transfer code holds them: one row per incoming
// and per outgoing transfer, their states with the texts stored for them, and the
// decoding of a stored row (which rejects a damaged one instead of guessing).
//
// Numbers that are u64 here are signed INTEGERs in the tables; writes refuse values
// above the signed maximum (check_fits) before any statement runs.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/engine_error.hpp"
#include "util/result.hpp"

namespace vantor::store {
class Statement;
}

namespace vantor::transfer::store {

using Id16 = std::array<std::uint8_t, 16>;
using Hash32 = std::array<std::uint8_t, 32>;

// The only hash algorithm: BLAKE3.
constexpr std::int64_t HASH_ALG_BLAKE3 = 1;
// Every transition that stamps a row moves its expiry this far ahead.
constexpr std::int64_t TRANSFER_EXPIRY_MS = 604'800'000;

enum class IncomingState : std::uint8_t { pending_accept, receiving, paused, verifying, completed, cancelled, failed };
enum class OutgoingState : std::uint8_t {
  hashing, queued, offered, pending_accept, sending, paused, awaiting_verify, completed, cancelled, failed,
};
enum class ReceiverPauseReason : std::uint8_t { user, space };

std::string_view state_text(IncomingState s) noexcept;
std::string_view state_text(OutgoingState s) noexcept;
std::string_view reason_text(ReceiverPauseReason r) noexcept;
// Exact, whole, case-sensitive matches of the stored texts.
std::optional<IncomingState> parse_incoming_state(std::string_view text) noexcept;
std::optional<OutgoingState> parse_outgoing_state(std::string_view text) noexcept;
std::optional<ReceiverPauseReason> parse_receiver_pause_reason(std::string_view text) noexcept;

bool is_terminal(IncomingState s) noexcept;
bool is_terminal(OutgoingState s) noexcept;

struct IncomingTransferRow {
  std::string peer_id;
  Id16 transfer_id{};
  std::string file_name;  // sanitised
  std::uint64_t file_size = 0;
  Hash32 expected_hash{};
  std::uint32_t chunk_size = 0;
  std::optional<std::string> mime_type;
  Id16 part_id{};
  std::optional<std::string> destination_dir;
  std::optional<std::string> part_path;  // never set for an empty file
  std::optional<std::string> final_path;
  std::uint64_t received_offset = 0;
  IncomingState state = IncomingState::pending_accept;
  bool sender_paused = false;
  // Present exactly when this device paused the transfer.
  std::optional<ReceiverPauseReason> receiver_pause_reason;
  std::optional<std::uint32_t> reason_code;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t last_activity_at = 0;
  std::int64_t expires_at = 0;

  bool operator==(const IncomingTransferRow&) const = default;
};

struct OutgoingTransferRow {
  Id16 transfer_id{};
  std::string peer_id;
  std::string source_path;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::int64_t source_mtime_ns = 0;
  std::optional<Hash32> file_hash;  // none while hashing
  std::uint32_t chunk_size = 0;
  std::uint64_t acked_offset = 0;
  OutgoingState state = OutgoingState::hashing;
  bool sender_paused = false;
  bool receiver_paused = false;
  std::optional<std::uint32_t> reason_code;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t last_activity_at = 0;
  std::int64_t expires_at = 0;

  bool operator==(const OutgoingTransferRow&) const = default;
};

// now + TRANSFER_EXPIRY_MS, saturating at the largest i64.
std::int64_t expiry_after(std::int64_t now_ms) noexcept;

// A database-layer error as a transfer error: its DbError as Database, else State.
::vantor::engine::EngineError from_db(state::StateError e);

// SourceUnusable "value does not fit SQLite INTEGER" above the signed maximum.
Result<std::int64_t, ::vantor::engine::EngineError> check_fits(std::uint64_t v);

// One result row of the full column list, in table order.
Result<IncomingTransferRow, ::vantor::engine::EngineError> decode_incoming_row(const ::vantor::store::Statement& st);
Result<OutgoingTransferRow, ::vantor::engine::EngineError> decode_outgoing_row(const ::vantor::store::Statement& st);

}  // namespace vantor::transfer::store
