/*
 * Keeps paired peers, used pairing codes and this device's own pairing secrets in state.db. The
 * _locked functions do the SQL on a database their caller already holds, and the coroutines below
 * wrap them in jobs for engine::dbq::run. Secrets are sealed before they are bound, and a failed
 * call returns its error at once. Committing a peer and consuming a code each run in a transaction
 * whose commit comes last. When the store has a ledger, used codes go there and not to the
 * database.
 */
#include "pairing/sqlite_store.hpp"

#include "crypto/derive.hpp"
#include "dbq/dbq.hpp"
#include "store/meta.hpp"
#include "text/normalize.hpp"

namespace vantor::pairing::sqlite_store {

using store::DbResult;
using store::Statement;
using store::Transaction;

namespace {
engine::dbq::DbRunner runner_of(const SqlitePairingStore& s) { return engine::dbq::DbRunner{s.db, std::nullopt}; }
}  // namespace

// The peer id comes from the static key alone, so pairing again with the same key lands on the
// same row, whatever name or addresses the peer now gives.
DbResult<std::string> commit_paired_peer_locked(state::OpenedDb& db, const PairedPeer& peer, std::int64_t paired_at,
                                                std::optional<std::uint8_t> platform) {
  const std::string peer_id = crypto::peer_id(peer.static_public);
  // When normalising yields nothing, the name is kept as received.
  const std::string name = text::normalize_optional(peer.display_name).value_or(peer.display_name);

  // All sealing is done before the transaction begins, so a failure here returns with no write
  // started.
  auto discovery = store::seal(db, "peers", "discovery_secret_enc", peer_id, peer.discovery_secret.reveal());
  if (!discovery) return unexpected(discovery.error());
  auto rendezvous = store::seal(db, "peers", "relay_rendezvous_key_enc", peer_id, peer.relay_rendezvous_key.reveal());
  if (!rendezvous) return unexpected(rendezvous.error());
  // Without a supplied relay both stay empty, and the update below then overwrites any relay the
  // peer supplied at an earlier pairing.
  std::optional<Bytes> token;
  std::optional<std::string> relay_url;
  if (peer.supplied_relay) {
    auto t = store::seal(db, "peers", "supplied_relay_token_enc", peer_id, peer.supplied_relay->token.reveal());
    if (!t) return unexpected(t.error());
    token = std::move(*t);
    relay_url = peer.supplied_relay->url;
  }
  const std::optional<std::int64_t> platform_value =
      platform ? std::optional<std::int64_t>(*platform) : std::nullopt;

  auto& c = db.connection;
  auto tx = Transaction::begin(c);
  if (!tx) return unexpected(tx.error());
  // The look-up shares a transaction with the write that depends on it. Its block drops the
  // statement before that write is prepared.
  bool exists = false;
  {
    auto st = c.cached("SELECT EXISTS(SELECT 1 FROM peers WHERE peer_id = ?1)");
    if (!st) return unexpected(st.error());
    if (auto b = st->bind(1, peer_id); !b) return unexpected(b.error());
    auto row = st->step();
    if (!row) return unexpected(row.error());
    auto v = st->column_int64(0);
    if (!v) return unexpected(v.error());
    exists = *v != 0;
  }
  {
    // Both statements number their nine parameters alike, so one bind_all serves either; keep the
    // positions in step. The update resets each setting by name and clears revoked_at, which makes
    // a revoked peer trusted again. The insert leaves those columns to the table's defaults, so a
    // new per-peer setting needs its reset added to the update.
    auto st = c.cached(
        exists ? "UPDATE peers SET static_public = ?2, display_name = ?3, status = 'trusted', paired_at = ?4,\n"
                 "revoked_at = NULL, last_seen_at = NULL, discovery_secret_enc = ?5, relay_rendezvous_key_enc = ?6,\n"
                 "supplied_relay_url = ?7, supplied_relay_token_enc = ?8, accept_mode = 'ask', max_file_size = NULL,\n"
                 "max_incomplete_bytes = NULL, max_pending_transfers = 8, clip_send = 1, clip_receive = 0,\n"
                 "secrets_update_acked = 0, peer_update_applied = 0, platform = ?9\n"
                 "WHERE peer_id = ?1"
               : "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at, discovery_secret_enc,\n"
                 "relay_rendezvous_key_enc, supplied_relay_url, supplied_relay_token_enc, platform)\n"
                 "VALUES (?1, ?2, ?3, 'trusted', ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!st) return unexpected(st.error());
    if (auto b = st->bind_all(peer_id, ByteView(peer.static_public), name, paired_at, *discovery, *rendezvous, relay_url,
                              token, platform_value);
        !b)
      return unexpected(b.error());
    if (auto r = st->execute(); !r) return unexpected(r.error());
  }
  // Addresses are added to those from earlier pairings, as nothing is deleted here. One that would
  // break a uniqueness constraint is skipped and does not fail the pairing.
  for (const auto& address : peer.addresses) {
    auto st = c.cached(
        "INSERT OR IGNORE INTO peer_addresses(peer_id, address, source)\n"
        "VALUES (?1, ?2, 'pairing')");
    if (!st) return unexpected(st.error());
    if (auto b = st->bind_all(peer_id, address); !b) return unexpected(b.error());
    if (auto r = st->execute(); !r) return unexpected(r.error());
  }
  if (auto r = tx->commit(); !r) return unexpected(r.error());
  return peer_id;
}

// Expired records go first, because a stale row for the same code would make the insert below be
// ignored. A record with expires_at 100 still blocks the code at now = 99; at now = 100 it is
// deleted and the code can be recorded again.
DbResult<bool> consume_pairing_code_locked(store::Connection& c, const CapHash& cap_hash, std::int64_t now,
                                           std::int64_t expires_at) {
  auto tx = Transaction::begin(c);
  if (!tx) return unexpected(tx.error());
  {
    auto st = c.cached("DELETE FROM used_pairing_codes WHERE expires_at <= ?1");
    if (!st) return unexpected(st.error());
    if (auto b = st->bind(1, now); !b) return unexpected(b.error());
    if (auto r = st->execute(); !r) return unexpected(r.error());
  }
  std::int64_t inserted = 0;
  {
    auto st = c.cached("INSERT OR IGNORE INTO used_pairing_codes(cap_hash, expires_at) VALUES (?1, ?2)");
    if (!st) return unexpected(st.error());
    if (auto b = st->bind_all(ByteView(cap_hash), expires_at); !b) return unexpected(b.error());
    auto r = st->execute();
    if (!r) return unexpected(r.error());
    inserted = *r;
  }
  if (auto r = tx->commit(); !r) return unexpected(r.error());
  // The row count tells the outcome: 1 when this call recorded the code, 0 when the insert was
  // ignored. It is reported only after the commit, so true means the record is stored.
  return inserted == 1;
}

// Filters expired rows without deleting them, with the same boundary as the consuming call: a
// record expiring exactly at now no longer counts. It records nothing, so two callers may both
// read false; consuming the code settles which was first.
DbResult<bool> pairing_code_used_locked(store::Connection& c, const CapHash& cap_hash, std::int64_t now) {
  auto st = c.cached("SELECT EXISTS(SELECT 1 FROM used_pairing_codes WHERE cap_hash = ?1 AND expires_at > ?2)");
  if (!st) return unexpected(st.error());
  if (auto b = st->bind_all(ByteView(cap_hash), now); !b) return unexpected(b.error());
  auto row = st->step();
  if (!row) return unexpected(row.error());
  auto v = st->column_int64(0);
  if (!v) return unexpected(v.error());
  return *v != 0;
}

// Relies on the caller holding the database: otherwise two calls could both find the secret
// missing and each insert one.
DbResult<PairingSecrets> pairing_secrets_locked(state::OpenedDb& db) {
  auto& c = db.connection;
  PairingSecrets out;
  auto stored = store::sealed_discovery_secret(c);
  if (!stored) return unexpected(stored.error());
  if (*stored) {
    // The table, column and key names must match those in the seal call below. A stored secret
    // that fails to open is returned as an error and never replaced by a new one, since paired
    // peers may already hold it.
    auto secret = store::open_secret32(db, "meta", "value", "discovery_secret_enc", **stored);
    if (!secret) return unexpected(secret.error());
    out.discovery_secret = *secret;
  } else {
    // The new secret is stored before it is returned, so a caller never receives one that failed
    // to save, and later calls give the same value.
    auto drawn = store::draw_secret32();
    if (!drawn) return unexpected(drawn.error());
    auto sealed = store::seal(db, "meta", "value", "discovery_secret_enc", drawn->reveal());
    if (!sealed) return unexpected(sealed.error());
    auto st = c.cached("INSERT INTO meta(key, value) VALUES ('discovery_secret_enc', ?1)");
    if (!st) return unexpected(st.error());
    if (auto b = st->bind(1, ByteView(*sealed)); !b) return unexpected(b.error());
    if (auto r = st->execute(); !r) return unexpected(r.error());
    out.discovery_secret = *drawn;
  }
  auto st = c.cached("SELECT id, url, access_token_enc FROM relays WHERE shared = 1");
  if (!st) return unexpected(st.error());
  auto row = st->step();
  if (!row) return unexpected(row.error());
  // No shared relay is a normal outcome and leaves the field empty.
  if (*row) {
    auto id = st->column_int64(0);
    if (!id) return unexpected(id.error());
    auto url = st->column_text(1);
    if (!url) return unexpected(url.error());
    auto enc = st->column_blob(2);
    if (!enc) return unexpected(enc.error());
    // The row's id is selected just to build the key its token is opened under. Whatever the
    // reason for a failure, the caller sees SecretAuthFailed.
    auto token = store::open_sealed(db, "relays", "access_token_enc", store::row_key(*id), *enc);
    if (!token) return unexpected(state::StateError(state::StateErrc::SecretAuthFailed));
    out.shared_relay = SuppliedRelay{std::move(*url), std::move(*token)};
  }
  return out;
}

boost::asio::awaitable<DbResult<std::string>> commit_paired_peer(rt::Runtime& rt, const SqlitePairingStore& store,
                                                                 PairedPeer peer, std::int64_t paired_at,
                                                                 std::optional<std::uint8_t> platform) {
  // The job owns the secrets; they are wiped when it goes, whatever the outcome.
  auto job = [peer = std::move(peer), paired_at, platform](state::OpenedDb& db) {
    return commit_paired_peer_locked(db, peer, paired_at, platform);
  };
  auto runner = runner_of(store);  // named: no temporary inside co_await (GCC 12)
  co_return co_await engine::dbq::run(rt, runner, std::move(job));
}

boost::asio::awaitable<DbResult<bool>> consume_pairing_code(rt::Runtime& rt, const SqlitePairingStore& store,
                                                            CapHash cap_hash, std::int64_t now, std::int64_t expires_at) {
  // The ledger replaces the database entirely, leaving no row behind. pairing_code_used must make
  // the same choice, or it would look for the code in the wrong place.
  if (store.ledger) co_return co_await store.ledger->consume(cap_hash, now, expires_at);
  auto job = [cap_hash, now, expires_at](state::OpenedDb& db) {
    return consume_pairing_code_locked(db.connection, cap_hash, now, expires_at);
  };
  auto runner = runner_of(store);  // named: no temporary inside co_await (GCC 12)
  co_return co_await engine::dbq::run(rt, runner, std::move(job));
}

// Although it reads like a query, the first call on a fresh database writes to it, because a
// missing discovery secret is made and stored.
boost::asio::awaitable<DbResult<PairingSecrets>> pairing_secrets(rt::Runtime& rt, const SqlitePairingStore& store) {
  auto job = [](state::OpenedDb& db) { return pairing_secrets_locked(db); };
  auto runner = runner_of(store);  // named: no temporary inside co_await (GCC 12)
  co_return co_await engine::dbq::run(rt, runner, std::move(job));
}

}  // namespace vantor::pairing::sqlite_store

namespace vantor::store {

boost::asio::awaitable<DbResult<bool>> pairing_code_used(rt::Runtime& rt,
                                                         const pairing::sqlite_store::SqlitePairingStore& s,
                                                         pairing::CapHash cap_hash, std::int64_t now) {
  if (s.ledger) co_return co_await s.ledger->is_used(cap_hash, now);
  // The hash and time are captured by value, so the job does not depend on this coroutine's frame.
  auto job = [cap_hash, now](state::OpenedDb& db) {
    return pairing::sqlite_store::pairing_code_used_locked(db.connection, cap_hash, now);
  };
  engine::dbq::DbRunner runner{s.db, std::nullopt};
  co_return co_await engine::dbq::run(rt, runner, std::move(job));
}

}  // namespace vantor::store
