/*
 * Stores and finds the sending side's rows in outgoing_transfers, where the transfer id alone is
 * the key. Listings go through outgoing_list, which binds and decodes each row with
 * decode_outgoing_row, while single-statement writes go through detail::run and judge the result
 * by its row count. Updating a missing row is an error, cancelling one answers false, and deleting
 * one succeeds. The listings for a peer's transfers divide the rows by state and pause flag, so a
 * change to the set of states touches many statements here.
 */
#include <algorithm>
#include <limits>
#include <utility>

#include "store/sqlite.hpp"
#include "transfer/queries.hpp"
#include "transfer/queries_util.hpp"

namespace vantor::transfer::store {

namespace {

// Shared by all row reads here, all of which end in decode_outgoing_row, so the column order must
// match what that decoder expects.
#define OUTGOING_COLUMNS                                                                                 \
  "SELECT transfer_id, peer_id, source_path, file_name, file_size, source_mtime_ns, hash_alg, file_hash, " \
  "chunk_size, acked_offset, state, sender_paused, receiver_paused, reason_code, created_at, updated_at, "  \
  "last_activity_at, expires_at "

// Arguments fill ?1 onwards in the order given. A statement without arguments skips binding
// altogether, and no match gives an empty vector.
template <class... A>
TResult<std::vector<OutgoingTransferRow>> outgoing_list(Conn& c, std::string_view sql, const A&... a) {
  auto st = c.cached(sql);
  if (!st) return unexpected(from_db(std::move(st).error()));
  if constexpr (sizeof...(A) > 0)
    if (auto b = st->bind_all(a...); !b) return unexpected(from_db(std::move(b).error()));
  return detail::read_rows<OutgoingTransferRow>(*st, decode_outgoing_row);
}

std::optional<std::int64_t> code_of(std::optional<std::uint32_t> c) {
  if (!c) return std::nullopt;
  return static_cast<std::int64_t>(*c);
}

// A missing hash is stored as NULL, so "not known" stays distinct from any real hash value.
std::optional<Bytes> hash_of(const std::optional<Hash32>& h) {
  if (!h) return std::nullopt;
  return Bytes(h->begin(), h->end());
}

}  // namespace

TResult<std::vector<OutgoingTransferRow>> list_outgoing_all(Conn& c) {
  return outgoing_list(c, OUTGOING_COLUMNS "FROM outgoing_transfers ORDER BY created_at, transfer_id");
}

// The peer is not part of the lookup, unlike get_incoming. An unknown id is a success holding
// nullopt.
TResult<std::optional<OutgoingTransferRow>> get_outgoing(Conn& c, const Id16& transfer_id) {
  auto rows = outgoing_list(c, OUTGOING_COLUMNS "FROM outgoing_transfers WHERE transfer_id = ?1", ByteView(transfer_id));
  if (!rows) return unexpected(std::move(rows).error());
  if (rows->empty()) return std::optional<OutgoingTransferRow>{};
  return std::optional<OutgoingTransferRow>(std::move(rows->front()));
}

TResult<std::vector<OutgoingTransferRow>> page_outgoing(Conn& c, const PageQuery& q) {
  // Bound as signed, such a time would turn negative and bring back the first page, so the listing
  // ends here.
  if (q.after && q.after->created_at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::vector<OutgoingTransferRow>{};  // no row's time sorts after it
  // Must keep the same order and cursor rule as page_incoming, since both tables are listed in one
  // shared order.
  std::string sql = OUTGOING_COLUMNS "FROM outgoing_transfers WHERE ";
  if (!q.include_final)
    sql += "state IN ('hashing','queued','offered','pending_accept','sending','paused','awaiting_verify') AND ";
  // The first term repeats what the rest implies, so that the listing index is entered
  // at the cursor instead of read from its start.
  sql +=
      "max(created_at, 0) >= ?1 AND (?4 IS NULL OR peer_id = ?4) AND (max(created_at, 0) > ?1 OR (max(created_at, 0) = ?1 AND (?2 > 0 OR "
      "(?2 = 0 AND transfer_id > ?3)))) ORDER BY max(created_at, 0), transfer_id, peer_id LIMIT ?5";
  // Here ?2 places this table against the cursor within one time value: above zero all rows of
  // that time are still to come, at zero only those after transfer id ?3, below zero none. At ?1 =
  // 500 with ?2 = 1, every row at 500 is included; with ?2 = -1 the page starts after 500.
  auto st = c.cached(sql);
  if (!st) return unexpected(from_db(std::move(st).error()));
  if (auto b = detail::bind_page(*st, q); !b) return unexpected(from_db(std::move(b).error()));
  return detail::read_page_rows<OutgoingTransferRow>(*st, decode_outgoing_row, q.fetch, "outgoing_transfers", 0);
}

// Unlike update_incoming, this also rewrites the file's size, modification time, hash, source path
// and chunk size. The peer, file name, hash algorithm and creation time are never changed,
// whatever the row passed in says. Both sizes are checked before the statement runs.
TResult<void> update_outgoing(Conn& c, const OutgoingTransferRow& r) {
  auto size = check_fits(r.file_size);
  if (!size) return unexpected(std::move(size).error());
  auto acked = check_fits(r.acked_offset);
  if (!acked) return unexpected(std::move(acked).error());
  auto n = detail::run(c,
                       "UPDATE outgoing_transfers SET file_size = ?2, source_mtime_ns = ?3, file_hash = ?4, "
                       "acked_offset = ?5, state = ?6, sender_paused = ?7, receiver_paused = ?8, reason_code = ?9, "
                       "updated_at = ?10, last_activity_at = ?11, expires_at = ?12, source_path = ?13, "
                       "chunk_size = ?14 WHERE transfer_id = ?1",
                       ByteView(r.transfer_id), *size, r.source_mtime_ns, hash_of(r.file_hash), *acked,
                       state_text(r.state), std::int64_t{r.sender_paused ? 1 : 0},
                       std::int64_t{r.receiver_paused ? 1 : 0}, code_of(r.reason_code), r.updated_at,
                       r.last_activity_at, r.expires_at, r.source_path, static_cast<std::int64_t>(r.chunk_size));
  if (!n) return unexpected(std::move(n).error());
  // A matched row counts even if nothing in it differs, so zero means that the id is unknown.
  if (*n == 0) return unexpected(::vantor::engine::EngineError::transfer_not_found());
  return {};
}

TResult<std::vector<OutgoingTransferRow>> list_outgoing_unfinished(Conn& c) {
  return outgoing_list(c, OUTGOING_COLUMNS
                       "FROM outgoing_transfers WHERE state IN ('hashing','queued','offered','pending_accept',"
                       "'sending','paused','awaiting_verify') ORDER BY created_at, transfer_id");
}

// Leaves out pending_accept as well as queued and paused rows, although list_outgoing_unfinished
// returns all three.
TResult<std::vector<OutgoingTransferRow>> list_outgoing_on_a_stream(Conn& c) {
  return outgoing_list(c, OUTGOING_COLUMNS
                       "FROM outgoing_transfers WHERE state IN ('offered','sending','awaiting_verify') "
                       "ORDER BY created_at, transfer_id");
}

// No state is exempt here, whereas the incoming side returns pending_accept rows before their
// expiry. A state missing from the list would never be found as expired.
TResult<std::vector<OutgoingTransferRow>> list_outgoing_expired(Conn& c, std::int64_t now_ms) {
  // Every state spelled out, so that the lookup uses the (state, expires_at) index.
  return outgoing_list(c,
                       OUTGOING_COLUMNS
                       "FROM outgoing_transfers WHERE state IN ('hashing','queued','offered','pending_accept',"
                       "'sending','paused','awaiting_verify','completed','cancelled','failed') AND expires_at <= ?1 "
                       "ORDER BY created_at, transfer_id",
                       now_ms);
}

TResult<std::vector<OutgoingTransferRow>> list_outgoing_for_peer(Conn& c, std::string_view peer_id) {
  return outgoing_list(c, OUTGOING_COLUMNS "FROM outgoing_transfers WHERE peer_id = ?1 ORDER BY created_at, transfer_id",
                       peer_id);
}

// The inner count includes unfinished rows, the outer sums do not. With caps of 50 and 10, a peer
// with 12 rows, 8 completed and 4 cancelled, passes the first test and fails the second; one with
// 11 failed rows is returned.
TResult<std::vector<std::string>> outgoing_peers_over(Conn& c, std::int64_t completed, std::int64_t ended) {
  // Counted in the (peer_id, state, ...) index alone: engine start runs this sweep, and
  // reading the index costs a fraction of reading the table's wide rows.
  return detail::texts(c,
                       "SELECT peer_id FROM outgoing_transfers WHERE peer_id IN (SELECT peer_id FROM "
                       "outgoing_transfers GROUP BY peer_id HAVING count(*) > min(?1, ?2)) GROUP BY peer_id "
                       "HAVING sum(state = 'completed') > ?1 OR sum(state IN ('cancelled','failed')) > ?2 "
                       "ORDER BY peer_id",
                       completed, ended);
}

// Succeeds when the row is already gone, so callers need not look first.
TResult<void> delete_outgoing(Conn& c, const Id16& transfer_id) {
  auto n = detail::run(c, "DELETE FROM outgoing_transfers WHERE transfer_id = ?1", ByteView(transfer_id));
  if (!n) return unexpected(std::move(n).error());
  return {};
}

// Never overwrites: this is a plain INSERT, and changes to an existing row belong to
// update_outgoing. The values run in the order of the column list, ?1 to ?18, and the hash
// algorithm is a constant.
TResult<void> insert_outgoing(Conn& c, const OutgoingTransferRow& r) {
  auto size = check_fits(r.file_size);
  if (!size) return unexpected(std::move(size).error());
  auto acked = check_fits(r.acked_offset);
  if (!acked) return unexpected(std::move(acked).error());
  auto n = detail::run(c,
                       "INSERT INTO outgoing_transfers (transfer_id, peer_id, source_path, file_name, file_size, "
                       "source_mtime_ns, hash_alg, file_hash, chunk_size, acked_offset, state, sender_paused, "
                       "receiver_paused, reason_code, created_at, updated_at, last_activity_at, expires_at) VALUES "
                       "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18)",
                       ByteView(r.transfer_id), r.peer_id, r.source_path, r.file_name, *size, r.source_mtime_ns,
                       HASH_ALG_BLAKE3, hash_of(r.file_hash), static_cast<std::int64_t>(r.chunk_size), *acked,
                       state_text(r.state), std::int64_t{r.sender_paused ? 1 : 0},
                       std::int64_t{r.receiver_paused ? 1 : 0}, code_of(r.reason_code), r.created_at, r.updated_at,
                       r.last_activity_at, r.expires_at);
  if (!n) return unexpected(std::move(n).error());
  return {};
}

// Test and change are one statement, so a row that has already finished keeps its state and its
// first reason; cancelling twice answers true, then false. False does not tell an unknown id from
// a finished row. The acknowledged offset and pause flags stay as they were, and updated_at takes
// now_ms, the time outgoing_for_peer_session compares.
TResult<bool> cancel_outgoing(Conn& c, const Id16& transfer_id, std::uint32_t reason_code, std::int64_t now_ms,
                              std::int64_t expires_at) {
  auto n = detail::run(c,
                       "UPDATE outgoing_transfers SET state = 'cancelled', reason_code = ?2, updated_at = ?3, "
                       "last_activity_at = ?3, expires_at = ?4 WHERE transfer_id = ?1 AND state NOT IN "
                       "('completed','cancelled','failed')",
                       ByteView(transfer_id), static_cast<std::int64_t>(reason_code), now_ms, expires_at);
  if (!n) return unexpected(std::move(n).error());
  return *n > 0;
}

// Skips rows the sending side paused itself. receiver_paused is not tested, so a row held by the
// receiver is returned too and the caller has to look at that flag.
TResult<std::vector<OutgoingTransferRow>> resumable_outgoing_for_peer(Conn& c, std::string_view peer_id) {
  return outgoing_list(c, OUTGOING_COLUMNS
                       "FROM outgoing_transfers WHERE state = 'paused' AND sender_paused = 0 AND peer_id = ?1 "
                       "ORDER BY created_at, transfer_id",
                       peer_id);
}

// Oldest first, so the queue is served in order of creation, with the transfer id settling ties.
// SQLite reads a negative limit as no limit, and 0 returns nothing.
TResult<std::vector<OutgoingTransferRow>> next_queued_outgoing_for_peer(Conn& c, std::string_view peer_id,
                                                                       std::int64_t limit) {
  return outgoing_list(c, OUTGOING_COLUMNS
                       "FROM outgoing_transfers WHERE state = 'queued' AND sender_paused = 0 AND peer_id = ?1 "
                       "ORDER BY created_at, transfer_id LIMIT ?2",
                       peer_id, limit);
}

// Rows still hashing or queued are left out, as are completed and failed ones. Cancelled rows are
// judged by updated_at, inclusively: with since_ms = 1000, one cancelled at 1000 is returned and
// one at 999 is not. A later update_outgoing that moves updated_at can bring an older cancellation
// back in.
TResult<std::vector<OutgoingTransferRow>> outgoing_for_peer_session(Conn& c, std::string_view peer_id,
                                                                   std::int64_t since_ms) {
  return outgoing_list(c, OUTGOING_COLUMNS
                       "FROM outgoing_transfers WHERE peer_id = ?1 AND (state IN ('offered','pending_accept',"
                       "'sending','paused','awaiting_verify') OR (state = 'cancelled' AND updated_at >= ?2)) "
                       "ORDER BY created_at, transfer_id",
                       peer_id, since_ms);
}

}  // namespace vantor::transfer::store
