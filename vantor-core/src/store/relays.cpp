/*
 * Stores the device's own relays and gathers them, with the relays and keys supplied by trusted
 * peers, for connecting and for display. Lookups, additions and removals go through list_relays,
 * which compares URLs in memory, so one URL can designate several rows; adding folds these into
 * one and removing deletes them all. Both do so in a transaction that also advances the secrets
 * sequence when a shared relay is affected. The configuration functions open the sealed values,
 * while the overview reads none of them.
 */
#include "store/relays.hpp"

#include "relay_client/url.hpp"
#include "store/meta.hpp"
#include "util/log.hpp"

namespace vantor::store {

namespace {

constexpr std::string_view LOG = "vantor_core::store::relays";

// The relay list leaves out a row it cannot read rather than failing as a whole.
void skip_unreadable(const Statement&, const state::StateError& why) {
  log::warn(LOG, "a relay row cannot be read; it is left out of the list", {{"why", why.fmt()}});
}

// Reads by position, so the SELECT in list_relays must keep the order id, url, shared,
// provisioned, token_expires_at. Any nonzero flag counts as true; only the expiry may be NULL.
DbResult<RelayRow> read_relay_row(const Statement& st) {
  RelayRow r;
  auto id = st.column_int64(0);
  if (!id) return unexpected(id.error());
  auto url = st.column_text(1);
  if (!url) return unexpected(url.error());
  auto shared = st.column_int64(2);
  if (!shared) return unexpected(shared.error());
  auto prov = st.column_int64(3);
  if (!prov) return unexpected(prov.error());
  auto exp = st.column_opt_int64(4);
  if (!exp) return unexpected(exp.error());
  return RelayRow{*id, std::move(*url), *shared != 0, *prov != 0, *exp};
}

// The number of deleted rows is not looked at, so an id that is already gone counts as success.
DbResult<void> delete_relay(Connection& c, std::int64_t id) {
  auto st = c.cached("DELETE FROM relays WHERE id = ?1");
  if (!st) return unexpected(st.error());
  if (auto b = st->bind(1, id); !b) return b;
  if (auto r = st->execute(); !r) return unexpected(r.error());
  return {};
}

}  // namespace

// Walks the whole table, since SQL cannot apply the normalisation. A row that cannot be read makes
// the call fail instead of being skipped, so a change is never decided on a partial list.
DbResult<std::vector<RelayRow>> list_relays(Connection& c, std::string_view url) {
  const std::string wanted = relay_client::normalize_relay_url(url);
  auto st = c.cached("SELECT id, url, shared, provisioned, token_expires_at FROM relays ORDER BY id");
  if (!st) return unexpected(st.error());
  std::vector<RelayRow> out;
  auto walked = st->for_each_row([&](const Statement& s) -> DbResult<void> {
    auto r = read_relay_row(s);
    if (!r) return unexpected(r.error());
    // Designation is decided in memory: it depends on the normalised form.
    if (r->url == url || relay_client::normalize_relay_url(r->url) == wanted) out.push_back(std::move(*r));
    return {};
  });
  if (!walked) return unexpected(walked.error());
  return out;
}

// With row 3 matching only by normalised form and row 5 byte-equal, the result is row 5; without
// row 5 it is row 3, the front of the id-ordered list.
DbResult<std::optional<RelayRow>> relay_by_url(Connection& c, std::string_view url) {
  auto rows = list_relays(c, url);
  if (!rows) return unexpected(rows.error());
  if (rows->empty()) return std::optional<RelayRow>{};
  for (auto& r : *rows)
    if (r.url == url) return std::optional<RelayRow>(std::move(r));
  return std::optional<RelayRow>(std::move(rows->front()));
}

// Inserts or replaces. When rows already designate the URL, the one with the lowest id is kept
// with its stored url and added_at, the others are deleted, and the token and flags are
// overwritten. The steps share one transaction, so the table is not left with some of them done.
DbResult<bool> add_relay(state::OpenedDb& db, std::string_view url, ByteView access_token,
                         std::optional<bool> shared, std::int64_t added_at) {
  auto& c = db.connection;
  auto tx = Transaction::begin(c);
  if (!tx) return unexpected(tx.error());
  auto rows = list_relays(c, url);
  if (!rows) return unexpected(rows.error());

  std::optional<RelayRow> existing;
  bool new_shared = false, notify = false;
  if (rows->empty()) {
    new_shared = shared.value_or(false);
    notify = new_shared;
  } else {
    existing = (*rows)[0];
    new_shared = shared.value_or(existing->shared);
    // Peers are told both when a relay becomes shared and when it stops being so. For a stored
    // flag of true and a passed false, new_shared is false but notify is true. A shared relay that
    // stays shared also counts, because its token may have changed.
    notify = existing->shared || new_shared;
    for (std::size_t i = 1; i < rows->size(); ++i) notify = notify || (*rows)[i].shared;
  }
  // Starts at 1 to spare the kept row; with no rows the loop does not run.
  for (std::size_t i = 1; i < rows->size(); ++i)
    if (auto r = delete_relay(c, (*rows)[i].id); !r) return unexpected(r.error());

  if (new_shared) {
    // Before this row's flag is set, so the unique index never sees two shared rows.
    auto st = c.cached("UPDATE relays SET shared = 0 WHERE shared = 1 AND id != ?1");
    if (!st) return unexpected(st.error());
    // For a new relay there is no row to spare, so -1 is passed as an id that no row is expected
    // to have, and the flag is cleared wherever it is set.
    if (auto b = st->bind(1, existing ? existing->id : std::int64_t{-1}); !b) return unexpected(b.error());
    auto changed = st->execute();
    if (!changed) return unexpected(changed.error());
    if (*changed > 0) notify = true;
  }

  std::int64_t id = 0;
  if (existing) {
    id = existing->id;
  } else {
    // The token is sealed under the row id, so the row comes first with a placeholder.
    auto st = c.cached("INSERT INTO relays(url, access_token_enc, shared, added_at) VALUES (?1, zeroblob(0), 0, ?2)");
    if (!st) return unexpected(st.error());
    if (auto b = st->bind_all(url, added_at); !b) return unexpected(b.error());
    if (auto r = st->execute(); !r) return unexpected(r.error());
    id = c.last_insert_rowid();
  }
  auto sealed = seal(db, "relays", "access_token_enc", row_key(id), access_token);
  if (!sealed) return unexpected(sealed.error());
  {
    // Adding by hand turns a provisioned relay into a typed one: the expiry is cleared,
    // relay_token then gives none for it, and update_provisioned_token returns false.
    auto st = c.cached(
        "UPDATE relays SET access_token_enc = ?1, shared = ?2, provisioned = 0, token_expires_at = NULL\n"
        "WHERE id = ?3");
    if (!st) return unexpected(st.error());
    if (auto b = st->bind_all(ByteView(*sealed), std::int64_t{new_shared ? 1 : 0}, id); !b) return unexpected(b.error());
    if (auto r = st->execute(); !r) return unexpected(r.error());
  }
  // Inside the transaction, so the new sequence and the change it announces are committed together
  // or not at all.
  if (notify) {
    if (auto r = bump_secrets_update_seq(c); !r) return unexpected(r.error());
  }
  if (auto r = tx->commit(); !r) return unexpected(r.error());
  return notify;
}

DbResult<std::optional<bool>> remove_relay(Connection& c, std::string_view url) {
  auto tx = Transaction::begin(c);
  if (!tx) return unexpected(tx.error());
  auto rows = list_relays(c, url);
  if (!rows) return unexpected(rows.error());
  if (rows->empty()) return std::optional<bool>{};
  bool was_shared = false;
  // Deletes each designating row, since one left behind would still be found under this URL. A
  // single shared row among them is enough to advance the sequence.
  for (const auto& r : *rows) {
    if (auto d = delete_relay(c, r.id); !d) return unexpected(d.error());
    was_shared = was_shared || r.shared;
  }
  if (was_shared) {
    if (auto r = bump_secrets_update_seq(c); !r) return unexpected(r.error());
  }
  if (auto r = tx->commit(); !r) return unexpected(r.error());
  return std::optional<bool>(was_shared);
}

namespace {

// Works in two passes for relays and again for peers: first the rows are copied still sealed, then
// the secrets are opened once the statement is finished. only_peer narrows the peers' part alone;
// the device's own relays are loaded in full either way.
DbResult<RelayConfiguration> configuration(state::OpenedDb& db, std::optional<std::string_view> only_peer) {
  auto& c = db.connection;
  RelayConfiguration out;
  struct SealedRelay {
    RelayRow row;
    Bytes token_enc;
  };
  std::vector<SealedRelay> relays;
  {
    auto st = c.cached("SELECT id, url, access_token_enc, shared, provisioned, token_expires_at FROM relays ORDER BY id");
    if (!st) return unexpected(st.error());
    auto walked = st->for_each_row([&](const Statement& s) -> DbResult<void> {
      auto id = s.column_int64(0);
      auto url = s.column_text(1);
      auto tok = s.column_blob(2);
      auto sh = s.column_int64(3);
      auto pr = s.column_int64(4);
      auto ex = s.column_opt_int64(5);
      // Each entry is null for a column that was read, or points to its error; the first error in
      // column order is returned. The values may be dereferenced only after this loop.
      for (const state::StateError* e : {id ? nullptr : &id.error(), url ? nullptr : &url.error(),
                                         tok ? nullptr : &tok.error(), sh ? nullptr : &sh.error(),
                                         pr ? nullptr : &pr.error(), ex ? nullptr : &ex.error()})
        if (e) return unexpected(*e);
      relays.push_back({RelayRow{*id, std::move(*url), *sh != 0, *pr != 0, *ex}, std::move(*tok)});
      return {};
    });
    if (!walked) return unexpected(walked.error());
  }
  for (auto& r : relays) {
    auto token = open_sealed(db, "relays", "access_token_enc", row_key(r.row.id), r.token_enc);
    if (!token) continue;  // a value that does not open leaves this relay out
    out.relays.push_back(ConfiguredRelay{std::move(r.row.url), std::move(*token), r.row.shared, r.row.provisioned,
                                         r.row.token_expires_at});
  }

  struct SealedPeer {
    std::string peer_id;
    std::optional<std::string> url;
    std::optional<Bytes> token_enc, key_enc;
  };
  std::vector<SealedPeer> peers;
  {
    // Only the first text has a ?1, so the bind below must depend on the same condition. A peer
    // that is unknown or not trusted yields no rows, which is not an error.
    auto st = c.cached(
        only_peer ? "SELECT peer_id, supplied_relay_url, supplied_relay_token_enc, relay_rendezvous_key_enc FROM peers\n"
                    "WHERE status = 'trusted' AND peer_id = ?1"
                  : "SELECT peer_id, supplied_relay_url, supplied_relay_token_enc, relay_rendezvous_key_enc FROM peers\n"
                    "WHERE status = 'trusted' ORDER BY paired_at, peer_id");
    if (!st) return unexpected(st.error());
    if (only_peer)
      if (auto b = st->bind(1, *only_peer); !b) return unexpected(b.error());
    auto walked = st->for_each_row([&](const Statement& s) -> DbResult<void> {
      auto id = s.column_text(0);
      auto url = s.column_opt_text(1);
      auto tok = s.column_opt_blob(2);
      auto key = s.column_opt_blob(3);
      for (const state::StateError* e : {id ? nullptr : &id.error(), url ? nullptr : &url.error(),
                                         tok ? nullptr : &tok.error(), key ? nullptr : &key.error()})
        if (e) return unexpected(*e);
      peers.push_back({std::move(*id), std::move(*url), std::move(*tok), std::move(*key)});
      return {};
    });
    if (!walked) return unexpected(walked.error());
  }
  // The key and the supplied relay are judged separately, so a peer whose key does not open can
  // still contribute its relay. Both are sealed under the peer_id, where own relays use row_key of
  // their id.
  for (auto& p : peers) {
    if (p.key_enc) {
      auto key = open_sealed(db, "peers", "relay_rendezvous_key_enc", p.peer_id, *p.key_enc);
      // The length is checked before the SecretKey32 is built; a value of another size is left out
      // like one that does not open.
      if (key && key->size() == 32) out.rendezvous_keys.push_back({p.peer_id, SecretKey32(key->reveal())});
    }
    // A URL without a token, or a token without a URL, gives no relay. The false flags and the
    // empty expiry apply because these describe only the device's own rows.
    if (p.url && p.token_enc) {
      auto token = open_sealed(db, "peers", "supplied_relay_token_enc", p.peer_id, *p.token_enc);
      if (token) out.peer_relays.push_back({p.peer_id, ConfiguredRelay{*p.url, std::move(*token), false, false, {}}});
    }
  }
  return out;
}

}  // namespace

DbResult<RelayConfiguration> relay_configuration(state::OpenedDb& db) { return configuration(db, std::nullopt); }

DbResult<RelayConfiguration> relay_configuration_for(state::OpenedDb& db, std::string_view peer_id) {
  return configuration(db, peer_id);
}

// Lists own relays first, by id, then those supplied by trusted peers. A relay known from both
// sources appears once for each, told apart by supplied_by. A row that cannot be read is logged
// and left out, where list_relays would fail.
DbResult<std::vector<RelayOverviewEntry>> relay_overview(Connection& c) {
  std::vector<RelayOverviewEntry> out;
  {
    auto st = c.cached("SELECT url, shared, provisioned FROM relays ORDER BY id");
    if (!st) return unexpected(st.error());
    auto read = [&](const Statement& s) -> DbResult<void> {
      auto url = s.column_text(0);
      if (!url) return unexpected(url.error());
      auto sh = s.column_int64(1);
      if (!sh) return unexpected(sh.error());
      auto pr = s.column_int64(2);
      if (!pr) return unexpected(pr.error());
      out.push_back({std::move(*url), *sh != 0, *pr != 0, std::nullopt});
      return {};
    };
    auto walked = st->for_each_readable_row(read, skip_unreadable);
    if (!walked) return unexpected(walked.error());
  }
  auto st = c.cached(
      "SELECT supplied_relay_url, peer_id FROM peers\n"
      "WHERE supplied_relay_url IS NOT NULL AND status = 'trusted' ORDER BY paired_at, peer_id");
  if (!st) return unexpected(st.error());
  auto read = [&](const Statement& s) -> DbResult<void> {
    auto url = s.column_text(0);
    if (!url) return unexpected(url.error());
    auto id = s.column_text(1);
    if (!id) return unexpected(id.error());
    out.push_back({std::move(*url), false, false, std::move(*id)});
    return {};
  };
  auto walked = st->for_each_readable_row(read, skip_unreadable);
  if (!walked) return unexpected(walked.error());
  return out;
}

}  // namespace vantor::store
