/*
 * Answers a session's questions from the peers, meta and relays tables and writes back what the
 * session learned. The methods share one shape: lock the database, run cached statements on its
 * connection, and return a failure as a result. An empty optional means there is nothing to use,
 * which is not an error. In the secrets exchange, secrets_update_state builds what a peer still
 * lacks, ack_secrets_update records what it confirmed, and apply_peer_update stores what a peer
 * sent, numbered by that peer's own counter.
 */
#include "session/sqlite_store.hpp"

#include "store/common.hpp"
#include "store/meta.hpp"
#include "store/peers.hpp"

namespace vantor::session::sqlite_store {

using engine::stores::AppliedUpdate;
using engine::stores::OwedUpdate;
using engine::stores::PeerByKey;
using engine::stores::PeerStatus;
using engine::stores::PeerUpdate;
using state::StateError;
using store::DbResult;

namespace {

// Binds the values in order, the first to ?1, the second to ?2, so call sites list them by
// placeholder number. The caller must already hold the database lock, since c belongs to the
// locked state. An UPDATE that matches no row is still a success in SQLite, so the result does not
// tell whether the peer exists.
DbResult<void> run_update(store::Connection& c, std::string_view sql, auto&&... values) {
  auto st = c.cached(sql);
  if (!st) return unexpected(st.error());
  if (auto b = st->bind_all(values...); !b) return b;
  if (auto r = st->execute(); !r) return unexpected(r.error());
  return {};
}

}  // namespace

DbResult<std::optional<SessionStore::StaticKey>> SessionStore::trusted_static_key(const std::string& peer_id) {
  auto held = db_.lock();
  if (!held) return unexpected(held.error());
  auto& c = (*held)->connection;
  // The status filter sits in the query, so an unknown peer, a revoked one and one that needs
  // repair look the same to the caller: no key.
  auto st = c.cached("SELECT static_public FROM peers WHERE peer_id = ?1 AND status = 'trusted'");
  if (!st) return unexpected(st.error());
  if (auto b = st->bind(1, peer_id); !b) return unexpected(b.error());
  auto row = st->step();
  if (!row) return unexpected(row.error());
  if (!*row) return std::optional<StaticKey>{};
  auto key = st->column_blob(0);
  if (!key) return unexpected(key.error());
  // A blob of another length reads as a missing key, not as an error. The check also keeps the
  // copy below from overrunning the array.
  if (key->size() != 32) return std::optional<StaticKey>{};
  StaticKey out;
  std::copy(key->begin(), key->end(), out.begin());
  return std::optional<StaticKey>(out);
}

DbResult<std::optional<PeerByKey>> SessionStore::peer_by_static_key(const StaticKey& key) {
  auto held = db_.lock();
  if (!held) return unexpected(held.error());
  auto& c = (*held)->connection;
  // The status is returned here instead of filtered on, so the caller can tell a revoked peer, or
  // one that needs repair, from a key that no row carries.
  auto st = c.cached("SELECT peer_id, status FROM peers WHERE static_public = ?1");
  if (!st) return unexpected(st.error());
  if (auto b = st->bind(1, ByteView(key)); !b) return unexpected(b.error());
  auto row = st->step();
  if (!row) return unexpected(row.error());
  if (!*row) return std::optional<PeerByKey>{};
  auto id = st->column_text(0);
  if (!id) return unexpected(id.error());
  auto status = st->column_text(1);
  if (!status) return unexpected(status.error());
  auto parsed = store::parse_status(*status);
  if (!parsed) return std::optional<PeerByKey>{};  // an unknown status reads as no peer
  // Maps the store's PeerStatus to the engine's enum of the same name. A parsed value that is
  // neither trusted nor revoked becomes needs_repair, so a status added to the store's enum would
  // land there until it gets its own branch.
  const PeerStatus s = *parsed == store::PeerStatus::trusted   ? PeerStatus::trusted
                       : *parsed == store::PeerStatus::revoked ? PeerStatus::revoked
                                                               : PeerStatus::needs_repair;
  return std::optional<PeerByKey>(PeerByKey{std::move(*id), s});
}

DbResult<void> SessionStore::mark_needs_repair(const std::string& peer_id) {
  auto held = db_.lock();
  if (!held) return unexpected(held.error());
  // The condition on the old status allows this step from trusted alone: a revoked peer stays
  // revoked, and a repeated call changes nothing.
  return run_update((*held)->connection,
                    "UPDATE peers SET status = 'needs_repair' WHERE peer_id = ?1 AND status = 'trusted'", peer_id);
}

DbResult<void> SessionStore::touch_last_seen(const std::string& peer_id, std::int64_t unix_ms) {
  auto held = db_.lock();
  if (!held) return unexpected(held.error());
  return run_update((*held)->connection, "UPDATE peers SET last_seen_at = ?1 WHERE peer_id = ?2", unix_ms, peer_id);
}

DbResult<void> SessionStore::set_name_and_platform(const std::string& peer_id, const std::string& display_name,
                                                   std::uint8_t platform) {
  auto held = db_.lock();
  if (!held) return unexpected(held.error());
  // One statement sets both columns, so a new name is not stored without its platform.
  return run_update((*held)->connection, "UPDATE peers SET display_name = ?1, platform = ?2 WHERE peer_id = ?3",
                    display_name, std::int64_t{platform}, peer_id);
}

// With 3 acknowledged and 5 handed out, an ack of 4 or 5 is stored, while 3 and 6 match no row and
// leave the column as it was. A missing counter row counts as 0, so no positive number is accepted
// then.
DbResult<void> SessionStore::ack_secrets_update(const std::string& peer_id, std::int64_t update_seq) {
  auto held = db_.lock();
  if (!held) return unexpected(held.error());
  // Forward only, and never beyond what this device has handed out.
  return run_update((*held)->connection,
                    "UPDATE peers SET secrets_update_acked = ?1\n"
                    "WHERE peer_id = ?2 AND ?1 > secrets_update_acked\n"
                    "AND ?1 <= COALESCE((SELECT value FROM meta WHERE key = 'secrets_update_seq'), 0)",
                    update_seq, peer_id);
}

// Builds the update from the current state, not from a history: a peer that acknowledged 3 while
// the counter stands at 5 gets one update numbered 5, with the present secret and relay. The lock
// is held across the reads, so another user of this StateDb cannot change the contents between
// reading the number and reading them.
DbResult<std::optional<OwedUpdate>> SessionStore::secrets_update_state(const std::string& peer_id) {
  auto held = db_.lock();
  if (!held) return unexpected(held.error());
  auto& db = **held;
  auto& c = db.connection;
  // Stays 0 without a counter row, which leaves nothing owed to a peer whose acknowledged number
  // is 0 or more.
  std::int64_t own_seq = 0;
  {
    auto st = c.cached("SELECT value FROM meta WHERE key = 'secrets_update_seq'");
    if (!st) return unexpected(st.error());
    auto row = st->step();
    if (!row) return unexpected(row.error());
    if (*row) {
      auto v = st->column_int64(0);
      if (!v) return unexpected(v.error());
      own_seq = *v;
    }
  }
  {
    auto st = c.cached("SELECT secrets_update_acked FROM peers WHERE peer_id = ?1 AND status = 'trusted'");
    if (!st) return unexpected(st.error());
    if (auto b = st->bind(1, peer_id); !b) return unexpected(b.error());
    auto row = st->step();
    if (!row) return unexpected(row.error());
    // An unknown or untrusted peer leaves here, before any secret is opened.
    if (!*row) return std::optional<OwedUpdate>{};
    auto acked = st->column_int64(0);
    if (!acked) return unexpected(acked.error());
    if (*acked >= own_seq) return std::optional<OwedUpdate>{};
  }
  OwedUpdate out;
  // A negative number would turn into a huge one in the unsigned cast, so it is sent as 0.
  out.update_seq = own_seq < 0 ? 0 : static_cast<std::uint64_t>(own_seq);
  {
    auto enc = store::sealed_discovery_secret(c);
    if (!enc) return unexpected(enc.error());
    // Without a sealed secret the field stays unset and the update still carries its relay part.
    if (*enc) {
      auto secret = store::open_secret32(db, "meta", "value", "discovery_secret_enc", **enc);
      if (!secret) return unexpected(secret.error());
      out.discovery_secret = *secret;
    }
  }
  auto st = c.cached("SELECT id, url, access_token_enc FROM relays WHERE shared = 1");
  if (!st) return unexpected(st.error());
  auto row = st->step();
  if (!row) return unexpected(row.error());
  // Having no shared relay is reported as a removal, also when there never was one. A receiver
  // that runs apply_peer_update then clears its two relay columns, which does no harm if they are
  // already NULL.
  if (!*row) {
    out.relay_removed = true;
    return std::optional<OwedUpdate>(std::move(out));
  }
  auto id = st->column_int64(0);
  if (!id) return unexpected(id.error());
  auto url = st->column_text(1);
  if (!url) return unexpected(url.error());
  auto enc = st->column_blob(2);
  if (!enc) return unexpected(enc.error());
  auto token = store::open_sealed(db, "relays", "access_token_enc", store::row_key(*id), *enc);
  if (!token) return unexpected(StateError(state::StateErrc::SecretAuthFailed));  // `out` wipes its secret
  out.relay = engine::stores::SharedRelay{std::move(*url), std::move(*token)};
  return std::optional<OwedUpdate>(std::move(out));
}

DbResult<AppliedUpdate> SessionStore::apply_peer_update(const std::string& peer_id, const PeerUpdate& update) {
  auto seq = store::to_integer(update.update_seq);
  if (!seq) return unexpected(seq.error());
  auto held = db_.lock();
  if (!held) return unexpected(held.error());
  auto& db = **held;
  auto& c = db.connection;

  std::optional<Bytes> secret_enc, token_enc;
  // Sealing comes before the transaction begins, so a failure here returns with nothing to undo.
  if (update.discovery_secret) {
    auto s = store::seal(db, "peers", "discovery_secret_enc", peer_id, update.discovery_secret->reveal());
    if (!s) return unexpected(s.error());
    secret_enc = std::move(*s);
  }
  if (update.relay) {
    auto s = store::seal(db, "peers", "supplied_relay_token_enc", peer_id, update.relay->token.reveal());
    if (!s) return unexpected(s.error());
    token_enc = std::move(*s);
  }

  // The check of the sequence number and the writes that depend on it share one transaction. A
  // return before the commit drops them together, so the peer's row cannot hold a new secret
  // beside an old relay or an old number.
  auto tx = store::Transaction::begin(c);
  if (!tx) return unexpected(tx.error());
  std::int64_t applied = 0;
  std::optional<std::string> stored_url;
  {
    auto st = c.cached("SELECT peer_update_applied, supplied_relay_url, status FROM peers WHERE peer_id = ?1");
    if (!st) return unexpected(st.error());
    if (auto b = st->bind(1, peer_id); !b) return unexpected(b.error());
    auto row = st->step();
    if (!row) return unexpected(row.error());
    if (!*row) return unexpected(StateError::io_other("unknown peer"));
    auto a = st->column_int64(0);
    if (!a) return unexpected(a.error());
    auto u = st->column_opt_text(1);
    if (!u) return unexpected(u.error());
    auto s = st->column_text(2);
    if (!s) return unexpected(s.error());
    applied = *a;
    stored_url = std::move(*u);
    // Makes repeats and late arrivals harmless: with 7 applied, an update numbered 7 or 5 writes
    // nothing and the answer names 7 again, while 8 goes on. A revoked peer gets the same answer
    // whatever its number.
    if (*seq <= applied || *s == "revoked")
      return AppliedUpdate{applied < 0 ? 0 : static_cast<std::uint64_t>(applied), false};
  }
  // An update without a secret leaves the stored one in place; absence is not a removal.
  if (secret_enc) {
    if (auto r = run_update(c, "UPDATE peers SET discovery_secret_enc = ?1 WHERE peer_id = ?2", *secret_enc, peer_id); !r)
      return unexpected(r.error());
  }
  bool url_changed = false;
  if (update.relay) {
    // True for a first URL or a different one. A new token for the same URL is stored below but
    // does not count as a change.
    url_changed = !stored_url || *stored_url != update.relay->url;
    if (auto r = run_update(c, "UPDATE peers SET supplied_relay_url = ?1, supplied_relay_token_enc = ?2 WHERE peer_id = ?3",
                            update.relay->url, *token_enc, peer_id);
        !r)
      return unexpected(r.error());
  } else if (update.relay_removed) {
    if (auto r = run_update(c, "UPDATE peers SET supplied_relay_url = NULL, supplied_relay_token_enc = NULL WHERE peer_id = ?1",
                            peer_id);
        !r)
      return unexpected(r.error());
  }
  // The number moves forward even when the update carried neither secret nor relay, so the same
  // update is not processed again.
  if (auto r = run_update(c, "UPDATE peers SET peer_update_applied = ?1 WHERE peer_id = ?2", *seq, peer_id); !r)
    return unexpected(r.error());
  if (auto r = tx->commit(); !r) return unexpected(r.error());
  return AppliedUpdate{update.update_seq, url_changed};
}

}  // namespace vantor::session::sqlite_store
