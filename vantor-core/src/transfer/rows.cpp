/*
 * Turns stored transfer rows into structs and maps the state and pause reason enums to and from
 * their stored texts. Each decoder reads columns by fixed position through two macros that return
 * at the first error, so a caller gets a whole row or an error, never a half-filled one. Damage is
 * treated in two ways: identities, hashes, chunk sizes and state texts outside their allowed form
 * refuse the row, while negative sizes and offsets or odd reason codes are replaced by a harmless
 * value.
 */
#include "transfer/rows.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "store/sqlite.hpp"

namespace vantor::transfer::store {
namespace {

// The position of a text is the numeric value of its enumerator, in this table and the two below.
// Reordering either side alone would make stored rows read as another state.
constexpr std::array<std::string_view, 7> INCOMING_TEXTS = {
    "pending_accept", "receiving", "paused", "verifying", "completed", "cancelled", "failed",
};
constexpr std::array<std::string_view, 10> OUTGOING_TEXTS = {
    "hashing", "queued", "offered", "pending_accept", "sending",
    "paused", "awaiting_verify", "completed", "cancelled", "failed",
};
constexpr std::array<std::string_view, 2> REASON_TEXTS = {"user", "space"};

// The index of the match becomes the enumerator: "paused" is at index 2 of the incoming texts and
// index 5 of the outgoing ones, so the result depends on the table passed in. An unknown text
// gives none, and the decoders refuse the row for it.
template <class E, std::size_t N>
std::optional<E> parse_in(const std::array<std::string_view, N>& texts, std::string_view t) {
  for (std::size_t i = 0; i < N; ++i)
    if (texts[i] == t) return static_cast<E>(i);
  return std::nullopt;
}

// A rejected row reads as a conversion error naming column 0 and type Text, whatever
// column failed: callers only ever see the detail.
::vantor::engine::EngineError rejected(std::string_view detail) {
  std::string m = "from type Text at index: 0, ";
  m += detail;
  return ::vantor::engine::EngineError::database(state::DbError{state::DbError::Kind::conversion, 0, std::move(m)});
}

::vantor::engine::EngineError db_err(state::StateError e) {
  if (const auto* d = std::get_if<state::DbError>(&e.payload())) return ::vantor::engine::EngineError::database(*d);
  return ::vantor::engine::EngineError::state(std::move(e));
}

// A column that cannot be read keeps its database error, while a blob of another length is a
// rejected row. The length is checked before the copy because the array has room for exactly N
// bytes.
template <std::size_t N>
Result<std::array<std::uint8_t, N>, ::vantor::engine::EngineError> fixed_blob(const ::vantor::store::Statement& st, int i,
                                                                    std::string_view detail) {
  auto b = st.column_blob(i);
  if (!b) return unexpected(db_err(std::move(b).error()));
  if (b->size() != N) return unexpected(rejected(detail));
  std::array<std::uint8_t, N> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

// A negative number reads as 0, so a stored offset of -5 counts as nothing received or
// acknowledged, where a plain cast would give a huge value.
std::uint64_t lenient_u64(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// NULL, a negative number and anything above 4,294,967,295 all read as no code; the row itself is
// still accepted.
std::optional<std::uint32_t> lenient_code(std::optional<std::int64_t> v) {
  if (!v || *v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// Unlike a reason code, a chunk size outside 32 bits refuses the row, since cutting it down would
// yield a different size. Zero passes.
Result<std::uint32_t, ::vantor::engine::EngineError> chunk_size_of(std::int64_t v) {
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return unexpected(rejected("chunk_size"));
  return static_cast<std::uint32_t>(v);
}

}  // namespace

::vantor::engine::EngineError from_db(state::StateError e) { return db_err(std::move(e)); }

// The text functions index without a bounds check, so the value must be a declared enumerator.
std::string_view state_text(IncomingState s) noexcept { return INCOMING_TEXTS[static_cast<std::size_t>(s)]; }
std::string_view state_text(OutgoingState s) noexcept { return OUTGOING_TEXTS[static_cast<std::size_t>(s)]; }
std::string_view reason_text(ReceiverPauseReason r) noexcept { return REASON_TEXTS[static_cast<std::size_t>(r)]; }

std::optional<IncomingState> parse_incoming_state(std::string_view t) noexcept {
  return parse_in<IncomingState>(INCOMING_TEXTS, t);
}
std::optional<OutgoingState> parse_outgoing_state(std::string_view t) noexcept {
  return parse_in<OutgoingState>(OUTGOING_TEXTS, t);
}
std::optional<ReceiverPauseReason> parse_receiver_pause_reason(std::string_view t) noexcept {
  return parse_in<ReceiverPauseReason>(REASON_TEXTS, t);
}

// A state added to the enum counts as unfinished until it is named here.
bool is_terminal(IncomingState s) noexcept {
  return s == IncomingState::completed || s == IncomingState::cancelled || s == IncomingState::failed;
}
bool is_terminal(OutgoingState s) noexcept {
  return s == OutgoingState::completed || s == OutgoingState::cancelled || s == OutgoingState::failed;
}

std::int64_t expiry_after(std::int64_t now_ms) noexcept {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  // The limit is compared by subtraction because the sum itself could overflow, which is undefined
  // for signed integers. A time of 1,000 gives 604,801,000.
  return now_ms > MAX - TRANSFER_EXPIRY_MS ? MAX : now_ms + TRANSFER_EXPIRY_MS;
}

Result<std::int64_t, ::vantor::engine::EngineError> check_fits(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return unexpected(::vantor::engine::EngineError::source_unusable("value does not fit SQLite INTEGER"));
  return static_cast<std::int64_t>(v);
}

// Declares both var and var_r in the enclosing scope and expands to several statements, so each
// name can be used once per function and the macro cannot be the body of an unbraced if. This one
// converts a database-layer error on the way out.
#define VT_TRY(var, expr)                                      \
  auto var##_r = (expr);                                       \
  if (!var##_r) return unexpected(db_err(std::move(var##_r).error())); \
  auto var = std::move(*var##_r)

// For expressions whose error is already an EngineError, such as fixed_blob and chunk_size_of; it
// passes on unconverted.
#define VT_TRY_E(var, expr)                                    \
  auto var##_r = (expr);                                       \
  if (!var##_r) return unexpected(std::move(var##_r).error()); \
  auto var = std::move(*var##_r)

Result<IncomingTransferRow, ::vantor::engine::EngineError> decode_incoming_row(const ::vantor::store::Statement& st) {
  IncomingTransferRow r;
  // Read ahead of the other columns, so an error in reading it is the one reported; its text is
  // parsed only after the state has been accepted.
  VT_TRY(reason, st.column_opt_text(16));
  VT_TRY(peer, st.column_text(0));
  r.peer_id = std::move(peer);
  VT_TRY_E(tid, fixed_blob<16>(st, 1, "id length"));
  r.transfer_id = tid;
  VT_TRY(name, st.column_text(2));
  r.file_name = std::move(name);
  VT_TRY(size, st.column_int64(3));
  r.file_size = lenient_u64(size);
  VT_TRY(alg, st.column_int64(4));
  // The algorithm is only checked, not kept in the row. It also settles that the hash in the next
  // column must be 32 bytes long.
  if (alg != HASH_ALG_BLAKE3) return unexpected(rejected("hash_alg"));
  VT_TRY_E(hash, fixed_blob<32>(st, 5, "hash length"));
  r.expected_hash = hash;
  VT_TRY(chunk, st.column_int64(6));
  VT_TRY_E(chunk32, chunk_size_of(chunk));
  r.chunk_size = chunk32;
  VT_TRY(mime, st.column_opt_text(7));
  r.mime_type = std::move(mime);
  VT_TRY_E(pid, fixed_blob<16>(st, 8, "id length"));
  r.part_id = pid;
  VT_TRY(dest, st.column_opt_text(9));
  r.destination_dir = std::move(dest);
  VT_TRY(part, st.column_opt_text(10));
  r.part_path = std::move(part);
  VT_TRY(fin, st.column_opt_text(11));
  r.final_path = std::move(fin);
  VT_TRY(off, st.column_int64(12));
  r.received_offset = lenient_u64(off);
  VT_TRY(state_t, st.column_text(13));
  auto state = parse_incoming_state(state_t);
  if (!state) return unexpected(rejected("state"));
  r.state = *state;
  VT_TRY(sp, st.column_int64(14));
  r.sender_paused = sp != 0;
  // Column 15 is not read: a text in column 16 is what marks a pause by this device. NULL leaves
  // the field empty, while an unknown text refuses the row.
  if (reason) {
    auto pr = parse_receiver_pause_reason(*reason);
    if (!pr) return unexpected(rejected("pause reason"));
    r.receiver_pause_reason = *pr;
  }
  VT_TRY(code, st.column_opt_int64(17));
  r.reason_code = lenient_code(code);
  VT_TRY(c, st.column_int64(18));
  VT_TRY(u, st.column_int64(19));
  VT_TRY(a, st.column_int64(20));
  VT_TRY(e, st.column_int64(21));
  r.created_at = c;
  r.updated_at = u;
  r.last_activity_at = a;
  r.expires_at = e;
  return r;
}

// The column order differs from the incoming table: here the transfer id is column 0 and the peer
// column 1, so positions cannot be carried over from the other decoder.
Result<OutgoingTransferRow, ::vantor::engine::EngineError> decode_outgoing_row(const ::vantor::store::Statement& st) {
  OutgoingTransferRow r;
  VT_TRY_E(tid, fixed_blob<16>(st, 0, "id length"));
  r.transfer_id = tid;
  VT_TRY(peer, st.column_text(1));
  r.peer_id = std::move(peer);
  VT_TRY(src, st.column_text(2));
  r.source_path = std::move(src);
  VT_TRY(name, st.column_text(3));
  r.file_name = std::move(name);
  VT_TRY(size, st.column_int64(4));
  r.file_size = lenient_u64(size);
  VT_TRY(mt, st.column_int64(5));
  r.source_mtime_ns = mt;
  VT_TRY(alg, st.column_int64(6));
  if (alg != HASH_ALG_BLAKE3) return unexpected(rejected("hash_alg"));
  VT_TRY(hash, st.column_opt_blob(7));
  // NULL is valid here and leaves the hash empty, which is why fixed_blob is not used; a blob that
  // is present must still be exactly 32 bytes.
  if (hash) {
    if (hash->size() != 32) return unexpected(rejected("hash length"));
    Hash32 h{};
    std::copy(hash->begin(), hash->end(), h.begin());
    r.file_hash = h;
  }
  VT_TRY(chunk, st.column_int64(8));
  VT_TRY_E(chunk32, chunk_size_of(chunk));
  r.chunk_size = chunk32;
  VT_TRY(acked, st.column_int64(9));
  r.acked_offset = lenient_u64(acked);
  VT_TRY(state_t, st.column_text(10));
  auto state = parse_outgoing_state(state_t);
  if (!state) return unexpected(rejected("state"));
  r.state = *state;
  VT_TRY(sp, st.column_int64(11));
  VT_TRY(rp, st.column_int64(12));
  // Any value other than 0 counts as paused. The two sides are stored as separate flags, so both
  // can be set at once.
  r.sender_paused = sp != 0;
  r.receiver_paused = rp != 0;
  VT_TRY(code, st.column_opt_int64(13));
  r.reason_code = lenient_code(code);
  VT_TRY(c, st.column_int64(14));
  VT_TRY(u, st.column_int64(15));
  VT_TRY(a, st.column_int64(16));
  VT_TRY(e, st.column_int64(17));
  r.created_at = c;
  r.updated_at = u;
  r.last_activity_at = a;
  r.expires_at = e;
  return r;
}

}  // namespace vantor::transfer::store
