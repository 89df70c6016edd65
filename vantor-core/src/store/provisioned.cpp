/*
 * Keeps the access tokens of provisioned relays sealed in the relays table, and lets a caller add,
 * read and renew them. Adding and renewing each run in one transaction: relay_by_url finds the
 * row, the token is sealed or opened under the row's id, and the commit comes last, so an early
 * return leaves before it. Renewal is a compare-and-swap: it writes only while the stored token is
 * still the one the caller presented.
 */
#include "store/provisioned.hpp"

#include "protocol/cbor.hpp"
#include "store/relays.hpp"

namespace vantor::store {

namespace {
// Returns the sealed bytes; callers open them. The id comes from a lookup made just before, so a
// missing row is reported as the no_row error and not as an empty token.
DbResult<Bytes> stored_token(Connection& c, std::int64_t id) {
  auto st = c.cached("SELECT access_token_enc FROM relays WHERE id = ?1");
  if (!st) return unexpected(st.error());
  if (auto b = st->bind(1, id); !b) return unexpected(b.error());
  auto row = st->step();
  if (!row) return unexpected(row.error());
  if (!*row) return unexpected(no_row());
  return st->column_blob(0);
}
}  // namespace

DbResult<bool> add_provisioned_relay(state::OpenedDb& db, std::string_view url, ByteView token,
                                     std::int64_t token_expires_at, std::int64_t added_at) {
  auto& c = db.connection;
  auto tx = Transaction::begin(c);
  if (!tx) return unexpected(tx.error());
  auto found = relay_by_url(c, url);
  if (!found) return unexpected(found.error());
  if (*found) return false;
  {
    // The empty blob holds the place until the id exists, since sealing needs the id. Setting
    // provisioned to 1 is what lets relay_token and update_provisioned_token accept the row later.
    auto st = c.cached(
        "INSERT INTO relays(url, access_token_enc, shared, added_at, provisioned, token_expires_at)\n"
        "  VALUES (?1, zeroblob(0), 0, ?2, 1, ?3)");
    if (!st) return unexpected(st.error());
    if (auto b = st->bind_all(url, added_at, token_expires_at); !b) return unexpected(b.error());
    if (auto r = st->execute(); !r) return unexpected(r.error());
  }
  // Read before any other insert on this connection, which would replace the value.
  const std::int64_t id = c.last_insert_rowid();
  auto sealed = seal(db, "relays", "access_token_enc", row_key(id), token);
  if (!sealed) return unexpected(sealed.error());
  {
    auto st = c.cached("UPDATE relays SET access_token_enc = ?1 WHERE id = ?2");
    if (!st) return unexpected(st.error());
    if (auto b = st->bind_all(ByteView(*sealed), id); !b) return unexpected(b.error());
    if (auto r = st->execute(); !r) return unexpected(r.error());
  }
  if (auto r = tx->commit(); !r) return unexpected(r.error());
  return true;
}

DbResult<std::optional<SecretBytes>> relay_token(state::OpenedDb& db, std::string_view url) {
  auto found = relay_by_url(db.connection, url);
  if (!found) return unexpected(found.error());
  if (!*found || !(*found)->provisioned) return std::optional<SecretBytes>{};
  auto enc = stored_token(db.connection, (*found)->id);
  if (!enc) return unexpected(enc.error());
  return open_sealed(db, "relays", "access_token_enc", row_key((*found)->id), *enc);
}

DbResult<bool> update_provisioned_token(state::OpenedDb& db, std::string_view url, ByteView presented,
                                        std::optional<ByteView> new_token, std::int64_t new_expires_at) {
  auto& c = db.connection;
  auto tx = Transaction::begin(c);
  if (!tx) return unexpected(tx.error());
  auto found = relay_by_url(c, url);
  if (!found) return unexpected(found.error());
  if (!*found || !(*found)->provisioned) return false;
  const std::int64_t id = (*found)->id;
  auto enc = stored_token(c, id);
  if (!enc) return unexpected(enc.error());
  auto current = open_sealed(db, "relays", "access_token_enc", row_key(id), *enc);
  // Unlike relay_token, which gives none, a token that does not open is an error here: without it
  // the presented one cannot be checked.
  if (!current) return unexpected(state::StateError(state::StateErrc::SecretAuthFailed));
  {
    SecretBytes copy(presented);  // compared in constant time, wiped right after
    if (!protocol::ct_eq(current->reveal(), copy.reveal())) return false;
  }
  std::int64_t changed = 0;
  if (new_token) {
    auto sealed = seal(db, "relays", "access_token_enc", row_key(id), *new_token);
    if (!sealed) return unexpected(sealed.error());
    // The last condition compares the sealed bytes read above. If they no longer match, no row is
    // updated, changed is 0 and the result is false.
    auto st = c.cached(
        "UPDATE relays SET access_token_enc = ?1, token_expires_at = ?2\n"
        "  WHERE id = ?3 AND provisioned = 1 AND access_token_enc = ?4");
    if (!st) return unexpected(st.error());
    if (auto b = st->bind_all(ByteView(*sealed), new_expires_at, id, ByteView(*enc)); !b) return unexpected(b.error());
    auto r = st->execute();
    if (!r) return unexpected(r.error());
    changed = *r;
  } else {
    // The sealed token stays as it is; only the expiry moves, under the same condition.
    auto st = c.cached(
        "UPDATE relays SET token_expires_at = ?1\n"
        "  WHERE id = ?2 AND provisioned = 1 AND access_token_enc = ?3");
    if (!st) return unexpected(st.error());
    if (auto b = st->bind_all(new_expires_at, id, ByteView(*enc)); !b) return unexpected(b.error());
    auto r = st->execute();
    if (!r) return unexpected(r.error());
    changed = *r;
  }
  if (auto r = tx->commit(); !r) return unexpected(r.error());
  return changed == 1;
}

}  // namespace vantor::store
