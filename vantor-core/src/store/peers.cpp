/*
 * Reads and changes rows of the peers table. decode_peer_row turns a row selected with
 * PEER_COLUMNS into a PeerRow for both get_peer and list_peers, bringing out-of-range numbers into
 * range but rejecting an unknown status. Policy changes and revocation each run in one transaction
 * whose guard rolls back on an early return, so a caller sees all of a change or none of it.
 * Revocation also replaces this device's own discovery secret in meta, which ties this code to the
 * labels and the counter used there.
 */
#include "store/peers.hpp"

#include <limits>

#include "store/meta.hpp"
#include "util/log.hpp"

namespace vantor::store {

namespace {
constexpr std::string_view LOG = "vantor_core::store::peers";
}

std::string_view status_text(PeerStatus s) {
  switch (s) {
    case PeerStatus::trusted: return "trusted";
    case PeerStatus::revoked: return "revoked";
    case PeerStatus::needs_repair: return "needs_repair";
  }
  return "trusted";
}

// These words are what the accept_mode column holds: auto_accept is written as "auto", and
// decode_peer_row compares with the same spelling.
std::string_view accept_mode_text(AcceptMode m) {
  switch (m) {
    case AcceptMode::ask: return "ask";
    case AcceptMode::auto_accept: return "auto";
    case AcceptMode::deny: return "deny";
  }
  return "ask";
}

// The match is exact, so "Trusted" gives nullopt. The words must stay equal to those of
// status_text and to the literals in the SQL below.
std::optional<PeerStatus> parse_status(std::string_view s) {
  if (s == "trusted") return PeerStatus::trusted;
  if (s == "revoked") return PeerStatus::revoked;
  if (s == "needs_repair") return PeerStatus::needs_repair;
  return std::nullopt;
}

namespace {

// Keeps an absent limit absent and turns a negative one into 0: -5 gives 0, 1000 stays 1000. A
// plain cast would make -5 an enormous unsigned limit.
std::optional<std::uint64_t> limit_of(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  return *v <= 0 ? 0 : static_cast<std::uint64_t>(*v);
}

// A pointer lets results of different types share one list in decode_peer_row. It points into r,
// so it holds only while r lives.
template <class T>
const state::StateError* err_of(const DbResult<T>& r) { return r ? nullptr : &r.error(); }

}  // namespace

// Columns are read by position, 0 to 13, so a change to PEER_COLUMNS must be matched here. All of
// them are read before any is checked, and when several fail, the first in the list below is the
// one reported.
DbResult<PeerRow> decode_peer_row(const Statement& st) {
  auto peer_id = st.column_text(0);
  auto key = st.column_blob(1);
  auto name = st.column_text(2);
  auto alias = st.column_opt_text(3);
  auto status = st.column_text(4);
  auto paired = st.column_int64(5);
  auto seen = st.column_opt_int64(6);
  auto mode = st.column_text(7);
  auto max_file = st.column_opt_int64(8);
  auto max_incomplete = st.column_opt_int64(9);
  auto pending = st.column_int64(10);
  auto send = st.column_int64(11);
  auto receive = st.column_int64(12);
  auto platform = st.column_opt_int64(13);
  for (const state::StateError* e : {err_of(peer_id), err_of(key), err_of(name), err_of(alias), err_of(status),
                                     err_of(paired), err_of(seen), err_of(mode), err_of(max_file),
                                     err_of(max_incomplete), err_of(pending), err_of(send), err_of(receive),
                                     err_of(platform)})
    if (e) return unexpected(*e);

  PeerRow row;
  row.peer_id = std::move(*peer_id);
  if (key->size() == 32) std::copy(key->begin(), key->end(), row.static_public.begin());
  row.display_name = std::move(*name);
  row.alias = std::move(*alias);
  auto parsed = parse_status(*status);
  // An unknown status fails the row, since no status could be assumed for it; an unknown accept
  // mode, further down, falls back to ask.
  if (!parsed) return unexpected(conversion_failure("status"));
  row.status = *parsed;
  row.paired_at = *paired;
  row.last_seen_at = *seen;
  row.accept_mode = *mode == "auto" ? AcceptMode::auto_accept : *mode == "deny" ? AcceptMode::deny : AcceptMode::ask;
  row.max_file_size = limit_of(*max_file);
  row.max_incomplete_bytes = limit_of(*max_incomplete);
  constexpr std::int64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
  // Saturates at both ends: -1 and 4294967295 or more become the largest 32-bit value, while 5
  // stays 5. The range is checked before the cast, which would otherwise drop the high bits and
  // turn 4294967296 into 0.
  row.max_pending_transfers = *pending < 0 || *pending >= U32_MAX ? std::numeric_limits<std::uint32_t>::max()
                                                                  : static_cast<std::uint32_t>(*pending);
  row.clip_send = *send != 0;
  row.clip_receive = *receive != 0;
  // Values 1 to 7 are kept and other numbers become 0, so 9 is read as 0; the check also keeps the
  // cast to eight bits from wrapping. NULL leaves the field as PeerRow starts it.
  if (*platform) row.platform = **platform >= 1 && **platform <= 7 ? static_cast<std::uint8_t>(**platform) : 0;
  return row;
}

DbResult<std::optional<PeerRow>> get_peer(Connection& c, std::string_view peer_id) {
  auto st = c.prepare("SELECT " + std::string(PEER_COLUMNS) + " FROM peers WHERE peer_id = ?1");
  if (!st) return unexpected(st.error());
  if (auto b = st->bind(1, peer_id); !b) return unexpected(b.error());
  auto row = st->step();
  if (!row) return unexpected(row.error());
  if (!*row) return std::optional<PeerRow>{};
  // Here a row that cannot be decoded is an error, because the caller asked for this one peer;
  // list_peers leaves such a row out.
  auto r = decode_peer_row(*st);
  if (!r) return unexpected(r.error());
  return std::optional<PeerRow>(std::move(*r));
}

DbResult<std::vector<PeerRow>> list_peers(Connection& c) {
  // peer_id settles the order of peers with the same paired_at, so repeated calls list them alike.
  auto st = c.prepare("SELECT " + std::string(PEER_COLUMNS) + " FROM peers ORDER BY paired_at, peer_id");
  if (!st) return unexpected(st.error());
  std::vector<PeerRow> out;
  auto read = [&](const Statement& s) -> DbResult<void> {
    // The row is added only once it has been decoded whole, so a failure leaves no partial entry
    // in out.
    auto r = decode_peer_row(s);
    if (!r) return unexpected(r.error());
    out.push_back(std::move(*r));
    return {};
  };
  auto skip = [](const Statement& s, const state::StateError& why) {
    // The id is read again because the failed decode handed back no row; if the id is itself what
    // cannot be read, the log shows "?".
    auto id = s.column_text(0);
    log::warn(LOG, "a peer row cannot be read; it is left out of the list",
              {{"peer", id ? *id : std::string("?")}, {"why", why.fmt()}});
  };
  auto walked = st->for_each_readable_row(read, skip);
  if (!walked) return unexpected(walked.error());
  return out;
}

DbResult<std::vector<std::string>> trusted_peer_ids(Connection& c) {
  // No order is asked for, so callers must not rely on one.
  auto st = c.cached("SELECT peer_id FROM peers WHERE status = 'trusted'");
  if (!st) return unexpected(st.error());
  std::vector<std::string> out;
  auto walked = st->for_each_row([&](const Statement& s) -> DbResult<void> {
    auto id = s.column_text(0);
    if (!id) return unexpected(id.error());
    out.push_back(std::move(*id));
    return {};
  });
  if (!walked) return unexpected(walked.error());
  return out;
}

DbResult<std::vector<std::pair<std::string, SecretKey32>>> trusted_discovery_secrets(state::OpenedDb& db) {
  // The sealed values are gathered first, and the block ends the statement's scope before any of
  // them is opened.
  std::vector<std::pair<std::string, Bytes>> sealed;
  {
    auto st = db.connection.cached(
        "SELECT peer_id, discovery_secret_enc FROM peers\n"
        "WHERE status = 'trusted' AND discovery_secret_enc IS NOT NULL");
    if (!st) return unexpected(st.error());
    auto walked = st->for_each_row([&](const Statement& s) -> DbResult<void> {
      auto id = s.column_text(0);
      if (!id) return unexpected(id.error());
      auto enc = s.column_blob(1);
      if (!enc) return unexpected(enc.error());
      sealed.emplace_back(std::move(*id), std::move(*enc));
      return {};
    });
    if (!walked) return unexpected(walked.error());
  }
  std::vector<std::pair<std::string, SecretKey32>> out;
  for (auto& [id, enc] : sealed) {
    auto opened = open_sealed(db, "peers", "discovery_secret_enc", id, enc);
    // One secret that does not open, or is not 32 bytes long, does not cost the others: with three
    // rows and a bad second one, two pairs are returned. A shorter result is therefore not
    // reported as an error.
    if (!opened || opened->size() != 32) continue;  // left out without a word
    out.emplace_back(id, SecretKey32(opened->reveal()));
  }
  return out;
}

// Writes each field that is set in change with its own UPDATE and leaves the rest of the row
// alone. False means there is no such peer; an existing peer gives true even when change sets
// nothing.
DbResult<bool> set_peer_policy(Connection& c, std::string_view peer_id, const PeerPolicyChange& change) {
  auto tx = Transaction::begin(c);
  if (!tx) return unexpected(tx.error());
  {
    // SELECT EXISTS yields one row holding 0 or 1 whether or not the peer is there, so the column
    // is read without testing for a missing row.
    auto st = c.cached("SELECT EXISTS(SELECT 1 FROM peers WHERE peer_id = ?1)");
    if (!st) return unexpected(st.error());
    if (auto b = st->bind(1, peer_id); !b) return unexpected(b.error());
    auto row = st->step();
    if (!row) return unexpected(row.error());
    auto exists = st->column_int64(0);
    if (!exists) return unexpected(exists.error());
    if (*exists == 0) return false;  // the guard rolls back
  }
  // Each statement passed in must use ?1 for the value and ?2 for the peer: the caller's function
  // binds the first, this one the second.
  auto update = [&](std::string_view sql, auto&& bind_value) -> DbResult<void> {
    auto st = c.cached(sql);
    if (!st) return unexpected(st.error());
    if (auto b = bind_value(*st); !b) return b;
    if (auto b = st->bind(2, peer_id); !b) return b;
    if (auto r = st->execute(); !r) return unexpected(r.error());
    return {};
  };
  // There are two levels of absence. A limit missing from change never gets here and keeps its
  // column; one present without bytes writes NULL; one with 1000 bytes writes 1000. An amount that
  // to_integer refuses returns its error before the UPDATE runs.
  auto limit = [&](std::string_view sql, const ByteLimit& l) -> DbResult<void> {
    if (!l.bytes) return update(sql, [](Statement& s) { return s.bind_null(1); });
    auto v = to_integer(*l.bytes);
    if (!v) return unexpected(v.error());
    return update(sql, [&](Statement& s) { return s.bind(1, *v); });
  };
  // Starts out as success. Each step below tests r first, so after a failure the remaining updates
  // are skipped and that first error is the one returned.
  DbResult<void> r;
  if (change.accept_mode)
    r = update("UPDATE peers SET accept_mode = ?1 WHERE peer_id = ?2",
               [&](Statement& s) { return s.bind(1, accept_mode_text(*change.accept_mode)); });
  if (r && change.max_file_size) r = limit("UPDATE peers SET max_file_size = ?1 WHERE peer_id = ?2", *change.max_file_size);
  if (r && change.max_incomplete_bytes)
    r = limit("UPDATE peers SET max_incomplete_bytes = ?1 WHERE peer_id = ?2", *change.max_incomplete_bytes);
  if (r && change.max_pending_transfers)
    r = update("UPDATE peers SET max_pending_transfers = ?1 WHERE peer_id = ?2",
               [&](Statement& s) { return s.bind(1, std::int64_t{*change.max_pending_transfers}); });
  if (r && change.clip_send)
    r = update("UPDATE peers SET clip_send = ?1 WHERE peer_id = ?2",
               [&](Statement& s) { return s.bind(1, std::int64_t{*change.clip_send ? 1 : 0}); });
  if (r && change.clip_receive)
    r = update("UPDATE peers SET clip_receive = ?1 WHERE peer_id = ?2",
               [&](Statement& s) { return s.bind(1, std::int64_t{*change.clip_receive ? 1 : 0}); });
  // Returning before the commit rolls back the updates that had already succeeded.
  if (!r) return unexpected(r.error());
  if (auto cr = tx->commit(); !cr) return unexpected(cr.error());
  return true;
}

DbResult<bool> set_peer_alias(Connection& c, std::string_view peer_id, const std::optional<std::string>& alias) {
  auto st = c.cached("UPDATE peers SET alias = ?1 WHERE peer_id = ?2");
  if (!st) return unexpected(st.error());
  if (auto b = st->bind(1, alias); !b) return unexpected(b.error());
  if (auto b = st->bind(2, peer_id); !b) return unexpected(b.error());
  auto changed = st->execute();
  if (!changed) return unexpected(changed.error());
  // SQLite counts a matched row as changed even if the value is the same, so setting the same
  // alias again still gives true; false means no such peer.
  return *changed > 0;
}

// Marks the peer revoked, clears the secrets and relay details stored for it, and replaces this
// device's own discovery secret, all in one transaction. Returns the new secret, or none when the
// peer is unknown or already revoked.
DbResult<std::optional<SecretKey32>> revoke_peer(state::OpenedDb& db, std::string_view peer_id, std::int64_t revoked_at) {
  auto fresh = draw_secret32();
  if (!fresh) return unexpected(fresh.error());
  // Sealed under the same names discovery_secret opens with, so that it can read the replacement.
  // Drawing and sealing before the transaction begins means a failure here has changed nothing.
  auto sealed = seal(db, "meta", "value", "discovery_secret_enc", fresh->reveal());
  if (!sealed) return unexpected(sealed.error());
  auto& c = db.connection;
  auto tx = Transaction::begin(c);
  if (!tx) return unexpected(tx.error());
  {
    // The condition on status makes a repeated call match no row, so the first revoked_at stays
    // and the own secret is not replaced a second time.
    auto st = c.cached(
        "UPDATE peers SET status = 'revoked', revoked_at = ?1,\n"
        "discovery_secret_enc = NULL, relay_rendezvous_key_enc = NULL,\n"
        "supplied_relay_url = NULL, supplied_relay_token_enc = NULL\n"
        "WHERE peer_id = ?2 AND status != 'revoked'");
    if (!st) return unexpected(st.error());
    if (auto b = st->bind_all(revoked_at, peer_id); !b) return unexpected(b.error());
    auto changed = st->execute();
    if (!changed) return unexpected(changed.error());
    // Nothing has been written yet, so the transaction ends without effect and the freshly drawn
    // secret is dropped.
    if (*changed == 0) return std::optional<SecretKey32>{};
  }
  {
    // This has to overwrite, unlike the insert in discovery_secret, which keeps an existing row:
    // the old secret must not outlast the revocation.
    auto st = c.cached(
        "INSERT INTO meta(key, value) VALUES ('discovery_secret_enc', ?1)\n"
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!st) return unexpected(st.error());
    if (auto b = st->bind(1, ByteView(*sealed)); !b) return unexpected(b.error());
    if (auto r = st->execute(); !r) return unexpected(r.error());
  }
  // Runs before the commit so that the counter and the new secret change together; a failure
  // undoes the revocation too.
  if (auto r = bump_secrets_update_seq(c); !r) return unexpected(r.error());
  if (auto r = tx->commit(); !r) return unexpected(r.error());
  // Handed out only after the commit, so the caller never holds a secret that was not stored.
  return std::optional<SecretKey32>(std::move(*fresh));
}

}  // namespace vantor::store
