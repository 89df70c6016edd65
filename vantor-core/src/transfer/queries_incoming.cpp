/*
 * Carries out reads and writes of incoming_transfers, the policy lookup in peers and the part mark
 * kept in meta, as SQL with bound values. Fixed row listings run through incoming_list, which
 * fetches the cached statement, binds, and decodes each row with decode_incoming_row; statements
 * built at run time or needing a different result do those steps themselves. The first failure
 * ends a call, with database errors converted by from_db. Two writes, a row saved as completed and
 * a received offset, go through durable_write before success is reported, because the peer or user
 * is told about them next.
 */
#include <algorithm>
#include <limits>

#include "store/sqlite.hpp"
#include "transfer/queries.hpp"
#include "transfer/queries_util.hpp"

namespace vantor::transfer::store {

namespace {

// A macro rather than a constant, so that it joins the literal after it into one statement text at
// compile time; the trailing space keeps "expires_at" apart from FROM. Every query built on it is
// decoded by decode_incoming_row, so a column added, removed or moved here has to be matched
// there.
#define INCOMING_COLUMNS                                                                                  \
  "SELECT peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, chunk_size, mime_type, "  \
  "part_id, destination_dir, part_path, final_path, received_offset, state, sender_paused, "             \
  "receiver_paused, receiver_pause_reason, reason_code, created_at, updated_at, last_activity_at, "       \
  "expires_at "

// Every state but pending_accept: spelled out so that the expiry lookups use the
// (state, expires_at) index.
#define EXPIRING_IN "('receiving','paused','verifying','completed','cancelled','failed')"

// Only page_incoming takes the list from here. The other statements about unfinished rows write
// the same four states out, so a new state has to be added to each of them as well.
constexpr std::string_view UNFINISHED_IN = "('pending_accept','receiving','paused','verifying')";

// Shared end of incoming_list and list_incoming_in_states, which differ only in how they bind.
TResult<std::vector<IncomingTransferRow>> read_incoming_rows(::vantor::store::Statement& st) {
  return detail::read_rows<IncomingTransferRow>(st, decode_incoming_row);
}

// The arguments are bound in order, the first to ?1, so their order at the call must follow the
// numbering in the statement. No matching row gives an empty vector, not an error.
template <class... A>
TResult<std::vector<IncomingTransferRow>> incoming_list(Conn& c, std::string_view sql, const A&... a) {
  auto st = c.cached(sql);
  if (!st) return unexpected(from_db(std::move(st).error()));
  if (auto b = st->bind_all(a...); !b) return unexpected(from_db(std::move(b).error()));
  return read_incoming_rows(*st);
}

// Reads the whole result and keeps its first row, so a statement that can match many rows should
// carry its own LIMIT, as oldest_completed_incoming does. No row is a success holding nullopt.
template <class... A>
TResult<std::optional<IncomingTransferRow>> incoming_one(Conn& c, std::string_view sql, const A&... a) {
  auto rows = incoming_list(c, sql, a...);
  if (!rows) return unexpected(std::move(rows).error());
  if (rows->empty()) return std::optional<IncomingTransferRow>{};
  return std::optional<IncomingTransferRow>(std::move(rows->front()));
}

// No reason becomes NULL in the column. The writers derive receiver_paused from the same field, so
// the flag and the text cannot disagree.
std::optional<std::string> reason_of(const IncomingTransferRow& r) {
  if (!r.receiver_pause_reason) return std::nullopt;
  return std::string(reason_text(*r.receiver_pause_reason));
}

// Widened to 64 bits because SQLite integers are signed: 4294967295 is stored as that number and
// not as -1.
std::optional<std::int64_t> code_of(std::optional<std::uint32_t> c) {
  if (!c) return std::nullopt;
  return static_cast<std::int64_t>(*c);
}

// Splits a path into its non-empty components ("/" separates; "\" is a name character).
std::vector<std::string_view> components(std::string_view p) {
  // The views point into p, so the result must not outlive the text it was made from. For "a//b/"
  // the loop takes "a", finds an empty piece at index 2 and skips it, takes "b", and stops at the
  // end: two components.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    const auto j = p.find('/', i);
    const auto end = j == std::string_view::npos ? p.size() : j;
    if (end > i) out.push_back(p.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// The leading slash is compared first because components drops it; without that test "/a/b" and
// "a/b" would count as equal. The comparison is on text alone: letter case matters, "." and ".."
// are ordinary names, and links are not followed.
bool same_path(std::string_view a, std::string_view b) {
  if (a.starts_with('/') != b.starts_with('/')) return false;
  return components(a) == components(b);
}

}  // namespace

// Gives "?,?,?" for 3. Only the marks enter the SQL text; the values are bound afterwards, one for
// each mark.
std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ",?";
  return s;
}

// An unknown peer is a success with no policy, which the caller must tell apart from a policy with
// default limits. The columns are all read before the policy is filled, so a failed read never
// yields a half-filled one.
TResult<std::optional<PeerTransferPolicy>> peer_transfer_policy(Conn& c, std::string_view peer_id) {
  auto st = c.cached(
      "SELECT accept_mode, max_file_size, max_incomplete_bytes, max_pending_transfers FROM peers WHERE peer_id = ?1");
  if (!st) return unexpected(from_db(std::move(st).error()));
  if (auto b = st->bind(1, peer_id); !b) return unexpected(from_db(std::move(b).error()));
  auto row = st->step();
  if (!row) return unexpected(from_db(std::move(row).error()));
  if (!*row) return std::optional<PeerTransferPolicy>{};
  auto mode = st->column_text(0);
  if (!mode) return unexpected(from_db(std::move(mode).error()));
  auto mfs = st->column_opt_int64(1);
  if (!mfs) return unexpected(from_db(std::move(mfs).error()));
  auto mib = st->column_opt_int64(2);
  if (!mib) return unexpected(from_db(std::move(mib).error()));
  auto mpt = st->column_int64(3);
  if (!mpt) return unexpected(from_db(std::move(mpt).error()));
  PeerTransferPolicy p;
  if (*mode == "ask") {
    p.accept_mode = ::vantor::store::AcceptMode::ask;
  } else if (*mode == "auto") {
    p.accept_mode = ::vantor::store::AcceptMode::auto_accept;
  } else if (*mode == "deny") {
    p.accept_mode = ::vantor::store::AcceptMode::deny;
  } else {
    // An unknown mode is an error instead of a fallback to "ask", so a damaged setting is not
    // taken for a choice.
    return unexpected(::vantor::engine::EngineError::source_unusable("accept_mode"));
  }
  // A negative limit becomes 0, the strictest value. A plain cast would turn -1 into
  // 18446744073709551615, which in effect means no limit. NULL is handled separately and stays
  // "none".
  auto lenient = [](std::int64_t v) { return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v); };
  if (*mfs) p.max_file_size = lenient(**mfs);
  if (*mib) p.max_incomplete_bytes = lenient(**mib);
  p.max_pending_transfers = lenient(*mpt);
  return std::optional<PeerTransferPolicy>(p);
}

TResult<std::vector<IncomingTransferRow>> list_incoming_all(Conn& c) {
  return incoming_list(c, INCOMING_COLUMNS "FROM incoming_transfers ORDER BY created_at, transfer_id");
}

// Rows in pending_accept come back whatever their expiry, the others only once it is reached; an
// expires_at equal to now_ms counts as reached.
TResult<std::vector<IncomingTransferRow>> list_incoming_pending_or_expired(Conn& c, std::int64_t now_ms) {
  return incoming_list(c,
                       INCOMING_COLUMNS
                       "FROM incoming_transfers WHERE state = 'pending_accept' OR (state IN " EXPIRING_IN
                       " AND expires_at <= ?1) ORDER BY created_at, transfer_id",
                       now_ms);
}

// Both parts of the key are needed: a transfer id is looked up within one peer, so the same id
// from another peer is a different row.
TResult<std::optional<IncomingTransferRow>> get_incoming(Conn& c, std::string_view peer_id, const Id16& transfer_id) {
  return incoming_one(c, INCOMING_COLUMNS "FROM incoming_transfers WHERE peer_id = ?1 AND transfer_id = ?2", peer_id,
                      ByteView(transfer_id));
}

TResult<std::vector<IncomingTransferRow>> page_incoming(Conn& c, const PageQuery& q) {
  // Such a time cannot be bound as a signed SQLite integer: the cast would make it negative, and
  // the listing would start over from the beginning instead of ending.
  if (q.after && q.after->created_at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::vector<IncomingTransferRow>{};  // no row's time sorts after it
  // The first term repeats what the rest implies, so that the listing index is entered
  // at the cursor instead of read from its start.
  static constexpr std::string_view KEYSET =
      "max(created_at, 0) >= ?1 AND (?4 IS NULL OR peer_id = ?4) AND (max(created_at, 0) > ?1 OR (max(created_at, 0) = ?1 AND (?2 > 0 OR "
      "(?2 = 0 AND transfer_id > ?3)))) ORDER BY max(created_at, 0), transfer_id, peer_id LIMIT ?5";
  // include_final changes the text, so there are two statements for the cache; the peer filter
  // does not, since a NULL in ?4 switches it off.
  std::string sql = INCOMING_COLUMNS "FROM incoming_transfers WHERE ";
  if (!q.include_final) sql += "state IN " + std::string(UNFINISHED_IN) + " AND ";
  // Rows later than ?1 always pass; at the same time ?2 decides. Above zero every row of that time
  // passes, at zero only those with a transfer id above ?3, below zero none. With ?1 = 500 and ?2
  // = 0, a row at 501 passes whatever its id, a row at 500 only with a higher id. Times below zero
  // are treated as 0 in both the filter and the order, which must agree or pages would skip or
  // repeat rows.
  sql += KEYSET;
  auto st = c.cached(sql);
  if (!st) return unexpected(from_db(std::move(st).error()));
  if (auto b = detail::bind_page(*st, q); !b) return unexpected(from_db(std::move(b).error()));
  return detail::read_page_rows<IncomingTransferRow>(*st, decode_incoming_row, q.fetch, "incoming_transfers", 1);
}

// Rewrites only the fields that change during a transfer. Size, hash, chunk size, MIME type, part
// id and creation time stay as insert_incoming stored them, even if they differ in the row passed
// in.
TResult<void> update_incoming(Conn& c, const IncomingTransferRow& r) {
  // Checked before the statement is fetched, so an offset that does not fit leaves the table
  // untouched.
  auto off = check_fits(r.received_offset);
  if (!off) return unexpected(std::move(off).error());
  auto st = c.cached(
      "UPDATE incoming_transfers SET destination_dir = ?3, part_path = ?4, final_path = ?5, received_offset = ?6, "
      "state = ?7, sender_paused = ?8, receiver_paused = ?9, receiver_pause_reason = ?10, reason_code = ?11, "
      "updated_at = ?12, last_activity_at = ?13, expires_at = ?14, file_name = ?15 "
      "WHERE peer_id = ?1 AND transfer_id = ?2");
  if (!st) return unexpected(from_db(std::move(st).error()));
  // The key comes first, to fill ?1 and ?2, and the rest follows the numbering of the SET list.
  // receiver_paused is taken from the presence of a pause reason, not from a flag of its own.
  auto b = st->bind_all(r.peer_id, ByteView(r.transfer_id), r.destination_dir, r.part_path, r.final_path, *off,
                        state_text(r.state), std::int64_t{r.sender_paused ? 1 : 0},
                        std::int64_t{r.receiver_pause_reason ? 1 : 0}, reason_of(r), code_of(r.reason_code),
                        r.updated_at, r.last_activity_at, r.expires_at, r.file_name);
  if (!b) return unexpected(from_db(std::move(b).error()));
  auto n = st->execute();
  if (!n) return unexpected(from_db(std::move(n).error()));
  // SQLite counts a matched row as changed even when the new values equal the old ones, so zero
  // means that the key matched nothing.
  if (*n == 0) return unexpected(::vantor::engine::EngineError::transfer_not_found());
  // A completed row says the file is in place: it is told to the peer and the user, and
  // must survive a power cut once they are.
  if (r.state == IncomingState::completed) {
    // The UPDATE has already run here, so an error from this step does not mean that the row kept
    // its former state.
    if (auto d = ::vantor::store::durable_write(c); !d) return unexpected(from_db(std::move(d).error()));
  }
  return {};
}

TResult<std::vector<IncomingTransferRow>> list_incoming_unfinished(Conn& c) {
  return incoming_list(c, INCOMING_COLUMNS
                       "FROM incoming_transfers WHERE state IN ('pending_accept','receiving','paused','verifying') "
                       "ORDER BY created_at, transfer_id");
}

// Differs from list_incoming_pending_or_expired in that receiving, paused and verifying rows are
// returned before their expiry too; only the finished ones have to wait for it.
TResult<std::vector<IncomingTransferRow>> list_incoming_unfinished_or_expired(Conn& c, std::int64_t now_ms) {
  return incoming_list(c,
                       INCOMING_COLUMNS
                       "FROM incoming_transfers WHERE state IN ('pending_accept','receiving','paused','verifying') "
                       "OR (state IN ('completed','cancelled','failed') AND expires_at <= ?1) "
                       "ORDER BY created_at, transfer_id",
                       now_ms);
}

// DISTINCT applies to the pair, not to each column: two rows in the same directory with different
// part files give two entries, so a caller collecting directories will meet repeats. The WHERE
// clause drops rows with neither value, so each entry has at least one.
TResult<std::vector<StagingPlaces>> incoming_staging_places(Conn& c) {
  auto st = c.cached(
      "SELECT DISTINCT destination_dir, part_path FROM incoming_transfers "
      "WHERE destination_dir IS NOT NULL OR part_path IS NOT NULL");
  if (!st) return unexpected(from_db(std::move(st).error()));
  std::vector<StagingPlaces> out;
  // The callback reports database errors as they are; the single from_db after the loop converts
  // them.
  auto r = st->for_each_row([&](const ::vantor::store::Statement& s) -> ::vantor::store::DbResult<void> {
    auto dir = s.column_opt_text(0);
    if (!dir) return unexpected(std::move(dir).error());
    auto part = s.column_opt_text(1);
    if (!part) return unexpected(std::move(part).error());
    out.push_back({std::move(*dir), std::move(*part)});
    return {};
  });
  if (!r) return unexpected(from_db(std::move(r).error()));
  return out;
}

// Only reads, so asking for the mark never creates one.
TResult<std::optional<PartMark>> stored_part_mark(Conn& c) {
  auto st = c.cached("SELECT value FROM meta WHERE key = 'transfer.part_mark'");
  if (!st) return unexpected(from_db(std::move(st).error()));
  auto row = st->step();
  if (!row) return unexpected(from_db(std::move(row).error()));
  if (!*row) return std::optional<PartMark>{};
  auto b = st->column_blob(0);
  if (!b) return unexpected(from_db(std::move(b).error()));
  // A value of any other length is treated as no mark. The test also guards the copy below, which
  // would run past the array on a longer blob.
  if (b->size() != PartMark{}.size()) return std::optional<PartMark>{};
  PartMark m{};
  std::copy(b->begin(), b->end(), m.begin());
  return std::optional<PartMark>(m);
}

// An existing mark wins: OR IGNORE leaves the stored row alone, and reading it back returns the
// earlier mark. If the first call stored A, a later call with B still answers A, so callers must
// use the returned mark and not the one they passed. This relies on key being unique in meta.
TResult<PartMark> part_mark(Conn& c, const PartMark& fresh) {
  auto st = c.cached("INSERT OR IGNORE INTO meta(key, value) VALUES ('transfer.part_mark', ?1)");
  if (!st) return unexpected(from_db(std::move(st).error()));
  if (auto b = st->bind_all(ByteView(fresh)); !b) return unexpected(from_db(std::move(b).error()));
  if (auto r = st->step(); !r) return unexpected(from_db(std::move(r).error()));
  auto got = stored_part_mark(c);
  if (!got) return unexpected(std::move(got).error());
  return got->value_or(fresh);
}

TResult<PartOwner> incoming_part_owner(Conn& c, const Id16& part_id) {
  auto st = c.cached(
      "SELECT state IN ('completed','cancelled','failed') FROM incoming_transfers WHERE part_id = ?1");
  if (!st) return unexpected(from_db(std::move(st).error()));
  if (auto b = st->bind_all(ByteView(part_id)); !b) return unexpected(from_db(std::move(b).error()));
  auto row = st->step();
  if (!row) return unexpected(from_db(std::move(row).error()));
  if (!*row) return PartOwner::none;
  auto finished = st->column_int64(0);
  if (!finished) return unexpected(from_db(std::move(finished).error()));
  return *finished ? PartOwner::finished_row : PartOwner::unfinished_row;
}

TResult<std::optional<std::string>> completed_final_path_of_part(Conn& c, const Id16& part_id) {
  auto st = c.cached("SELECT final_path FROM incoming_transfers WHERE part_id = ?1 AND state = 'completed'");
  if (!st) return unexpected(from_db(std::move(st).error()));
  if (auto b = st->bind_all(ByteView(part_id)); !b) return unexpected(from_db(std::move(b).error()));
  auto row = st->step();
  if (!row) return unexpected(from_db(std::move(row).error()));
  // No completed row and a completed row without a stored path give the same answer, none.
  if (!*row) return std::optional<std::string>{};
  auto path = st->column_opt_text(0);
  if (!path) return unexpected(from_db(std::move(path).error()));
  return std::move(*path);
}

// Both caps are exclusive: a peer exactly at a cap is left out. With caps of 100 and 20, a peer
// with 15 completed and 10 failed rows passes the inner count (25 > 20) but neither outer test,
// while one with 21 failed rows is returned. Each sum adds 1 for every row whose comparison holds.
TResult<std::vector<std::string>> incoming_peers_over(Conn& c, std::int64_t completed, std::int64_t ended) {
  // Only peers with more rows than the smaller cap can be over one; counting those
  // needs no more than the primary key's index.
  return detail::texts(c,
                       "SELECT peer_id FROM incoming_transfers WHERE peer_id IN (SELECT peer_id FROM "
                       "incoming_transfers GROUP BY peer_id HAVING count(*) > min(?1, ?2)) GROUP BY peer_id "
                       "HAVING sum(state = 'completed') > ?1 OR sum(state IN ('cancelled','failed')) > ?2 "
                       "ORDER BY peer_id",
                       completed, ended);
}

// Deleting a row that is not there succeeds, so a repeated delete is harmless; the count of
// deleted rows is dropped.
TResult<void> delete_incoming(Conn& c, std::string_view peer_id, const Id16& transfer_id) {
  auto n = detail::run(c, "DELETE FROM incoming_transfers WHERE peer_id = ?1 AND transfer_id = ?2", peer_id,
                       ByteView(transfer_id));
  if (!n) return unexpected(std::move(n).error());
  return {};
}

// A plain INSERT, so a part id already in the table makes it fail on the unique index instead of
// replacing the older row. Both 64-bit sizes are checked first, before anything is written.
TResult<void> insert_incoming(Conn& c, const IncomingTransferRow& r) {
  auto size = check_fits(r.file_size);
  if (!size) return unexpected(std::move(size).error());
  auto off = check_fits(r.received_offset);
  if (!off) return unexpected(std::move(off).error());
  auto st = c.cached(
      "INSERT INTO incoming_transfers (peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, "
      "chunk_size, mime_type, part_id, destination_dir, part_path, final_path, received_offset, state, "
      "sender_paused, receiver_paused, receiver_pause_reason, reason_code, created_at, updated_at, "
      "last_activity_at, expires_at) VALUES "
      "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22)");
  if (!st) return unexpected(from_db(std::move(st).error()));
  // The values follow the column list one for one, ?1 to ?22, so a new column needs its place in
  // the list, the marks and this call. The hash algorithm is a constant, not a field of the row.
  auto b = st->bind_all(r.peer_id, ByteView(r.transfer_id), r.file_name, *size, HASH_ALG_BLAKE3,
                        ByteView(r.expected_hash), static_cast<std::int64_t>(r.chunk_size), r.mime_type,
                        ByteView(r.part_id), r.destination_dir, r.part_path, r.final_path, *off, state_text(r.state),
                        std::int64_t{r.sender_paused ? 1 : 0}, std::int64_t{r.receiver_pause_reason ? 1 : 0},
                        reason_of(r), code_of(r.reason_code), r.created_at, r.updated_at, r.last_activity_at,
                        r.expires_at);
  if (!b) return unexpected(from_db(std::move(b).error()));
  auto n = st->execute();
  if (!n) return unexpected(from_db(std::move(n).error()));
  return {};
}

TResult<std::vector<IncomingTransferRow>> list_incoming_for_peer(Conn& c, std::string_view peer_id) {
  return incoming_list(c, INCOMING_COLUMNS "FROM incoming_transfers WHERE peer_id = ?1 ORDER BY created_at, transfer_id",
                       peer_id);
}

// Each length of the list makes its own statement text, while lists of equal length share one. An
// empty list gives "IN ()", which SQLite accepts and which matches no row; a state named twice
// does not repeat rows.
TResult<std::vector<IncomingTransferRow>> list_incoming_in_states(Conn& c, const std::vector<IncomingState>& states) {
  const std::string sql = INCOMING_COLUMNS "FROM incoming_transfers WHERE state IN (" + placeholders(states.size()) +
                          ") ORDER BY created_at, transfer_id";
  auto st = c.cached(sql);
  if (!st) return unexpected(from_db(std::move(st).error()));
  // SQLite numbers parameters from 1, hence i + 1.
  for (std::size_t i = 0; i < states.size(); ++i)
    if (auto b = st->bind(static_cast<int>(i + 1), state_text(states[i])); !b)
      return unexpected(from_db(std::move(b).error()));
  return read_incoming_rows(*st);
}

// The state test is part of the UPDATE, so a row that was paused or cancelled in the meantime is
// not touched and the answer is false. Since coalesce keeps the stored path when none is given,
// this call can set or replace a path but not clear it. Both activity times take now_ms.
TResult<bool> record_received_offset(Conn& c, std::string_view peer_id, const Id16& transfer_id,
                                     std::uint64_t received_offset, const std::optional<std::string>& part_path,
                                     std::int64_t now_ms, std::int64_t expires_at,
                                     const std::optional<std::string>& final_path) {
  auto off = check_fits(received_offset);
  if (!off) return unexpected(std::move(off).error());
  auto n = detail::run(c,
                       "UPDATE incoming_transfers SET received_offset = ?1, last_activity_at = ?2, updated_at = ?2, "
                       "expires_at = ?3, part_path = coalesce(?4, part_path), final_path = coalesce(?7, final_path) "
                       "WHERE peer_id = ?5 AND transfer_id = ?6 AND state = 'receiving'",
                       *off, now_ms, expires_at, part_path, peer_id, ByteView(transfer_id), final_path);
  if (!n) return unexpected(std::move(n).error());
  // The offset is what the peer is acknowledged and what a resume starts from.
  if (*n > 0) {
    // Must come before the return: an offset acknowledged to the peer and then lost would leave
    // the resume point behind what the peer was told. When no row changed there is nothing to
    // secure, so the step is skipped.
    if (auto d = ::vantor::store::durable_write(c); !d) return unexpected(from_db(std::move(d).error()));
  }
  return *n > 0;
}

// The paths come in no fixed order, and a path named by two rows appears twice. Rows that have no
// path yet are left out by the statement.
TResult<std::vector<std::string>> final_paths_in_states(Conn& c, const std::vector<IncomingState>& states) {
  const std::string sql = "SELECT final_path FROM incoming_transfers WHERE state IN (" + placeholders(states.size()) +
                          ") AND final_path IS NOT NULL";
  auto st = c.cached(sql);
  if (!st) return unexpected(from_db(std::move(st).error()));
  for (std::size_t i = 0; i < states.size(); ++i)
    if (auto b = st->bind(static_cast<int>(i + 1), state_text(states[i])); !b)
      return unexpected(from_db(std::move(b).error()));
  return detail::read_texts(*st);
}

TResult<std::uint64_t> count_unfinished_incoming_for_peer(Conn& c, std::string_view peer_id) {
  // The unfinished states named rather than the final ones excluded: the per-peer index
  // then reaches only the unfinished rows, however many finished ones the peer has.
  return detail::scalar_u64(c,
                            "SELECT count(*) FROM incoming_transfers WHERE peer_id = ?1 AND state IN "
                            "('pending_accept','receiving','paused','verifying')",
                            peer_id);
}

TResult<bool> any_completed_incoming(Conn& c) {
  // EXISTS stops at the first match and still gives one row, 0 or 1, so an empty table needs no
  // special case.
  auto v = detail::scalar_u64(c, "SELECT EXISTS (SELECT 1 FROM incoming_transfers WHERE state = 'completed')");
  if (!v) return unexpected(std::move(v).error());
  return *v != 0;
}

// Adds up full file sizes, not what is still to arrive: a 100-byte file with 60 bytes received
// counts as 100. The coalesce is needed because sum over no rows is NULL. SQLite reports an error,
// rather than wrapping, when an integer sum overflows.
TResult<std::uint64_t> pending_incoming_bytes_for_peer(Conn& c, std::string_view peer_id) {
  return detail::scalar_u64(c,
                            "SELECT coalesce(sum(file_size), 0) FROM incoming_transfers WHERE peer_id = ?1 AND state "
                            "IN ('pending_accept','receiving','paused','verifying')",
                            peer_id);
}

// Oldest by last update, not by creation. The further sort keys settle ties, so repeated calls
// pick the same row; peer_id comes last because two peers may use the same transfer id.
TResult<std::optional<IncomingTransferRow>> oldest_completed_incoming(Conn& c) {
  return incoming_one(c, INCOMING_COLUMNS
                      "FROM incoming_transfers WHERE state = 'completed' "
                      "ORDER BY updated_at, transfer_id, created_at, peer_id LIMIT 1");
}

TResult<std::vector<Id16>> prune_failed_incoming_for_peer(Conn& c, std::string_view peer_id, std::uint64_t keep) {
  // Clamped because the value is bound as signed. Without it the largest keep would become -1, and
  // the LIMIT below would cover every failed row instead of none.
  const auto k = static_cast<std::int64_t>(std::min<std::uint64_t>(keep, std::numeric_limits<std::int64_t>::max()));
  // The LIMIT is count - keep + 1, never below 0. With 5 such rows and keep = 3 it deletes 3 and
  // leaves 2, making room for one more; with 2 rows it deletes none. A keep of 0 or 1 removes them
  // all. The outer peer_id test protects another peer's row that has the same transfer id.
  auto st = c.cached(
      "DELETE FROM incoming_transfers WHERE peer_id = ?1 AND transfer_id IN (SELECT transfer_id FROM "
      "incoming_transfers WHERE peer_id = ?1 AND state IN ('cancelled','failed') ORDER BY updated_at, transfer_id "
      "LIMIT max(0, (SELECT count(*) FROM incoming_transfers WHERE peer_id = ?1 AND state IN "
      "('cancelled','failed')) - ?2 + 1)) RETURNING transfer_id");
  if (!st) return unexpected(from_db(std::move(st).error()));
  if (auto b = st->bind_all(peer_id, k); !b) return unexpected(from_db(std::move(b).error()));
  // SQLite does not promise that RETURNING follows the order of the inner query, so the ids must
  // not be read as oldest first. The length is checked before the copy into the fixed-size id.
  return detail::read_rows<Id16>(*st, [](const ::vantor::store::Statement& row) -> TResult<Id16> {
    auto blob = row.column_blob(0);
    if (!blob) return unexpected(from_db(std::move(blob).error()));
    Id16 id{};
    if (blob->size() != id.size()) return unexpected(from_db(::vantor::store::no_row()));
    std::copy(blob->begin(), blob->end(), id.begin());
    return id;
  });
}

// The paths are compared here and not in SQL, where "/a//b" and "/a/b" would be different strings.
// The excluded row is named by both peer and transfer id, so an equal id from another peer is
// still compared. Rows are read one by one up to the first match; a path nobody uses costs a pass
// over all completed rows.
TResult<bool> completed_final_paths_except(Conn& c, std::string_view peer_id, const Id16& transfer_id,
                                           std::string_view path) {
  auto st = c.cached(
      "SELECT final_path FROM incoming_transfers WHERE state = 'completed' AND final_path IS NOT NULL AND NOT "
      "(peer_id = ?1 AND transfer_id = ?2)");
  if (!st) return unexpected(from_db(std::move(st).error()));
  if (auto b = st->bind_all(peer_id, ByteView(transfer_id)); !b) return unexpected(from_db(std::move(b).error()));
  for (;;) {
    auto row = st->step();
    if (!row) return unexpected(from_db(std::move(row).error()));
    if (!*row) return false;
    auto t = st->column_text(0);
    if (!t) return unexpected(from_db(std::move(t).error()));
    if (same_path(*t, path)) return true;
  }
}

}  // namespace vantor::transfer::store
