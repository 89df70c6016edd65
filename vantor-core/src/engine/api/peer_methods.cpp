/*
 * Lists, reads, revokes and edits paired peers. A call checks its parameters, runs its database
 * job and turns a store error into an ApiError; a write is committed before the effects object is
 * told, so the rest of the engine does not act on a change that failed. Revocation goes furthest:
 * its write yields a new secret, which a separate task then hands out after cancelling transfers
 * and closing the peer's sessions. Dependencies arrive by value in PeerDeps, so a waiting
 * coroutine keeps its shared objects alive.
 */
#include "engine/api/peer_methods.hpp"

#include <limits>

#include "clock/timestamp.hpp"
#include "engine/api/methods.hpp"
#include "engine/api/paging.hpp"
#include "engine/api/run_to_end.hpp"
#include "engine/api_params.hpp"
#include "engine/peer_table.hpp"
#include "engine/peer_view.hpp"
#include "protocol/fields.hpp"
#include "store/peers.hpp"
#include "util/unicode.hpp"

namespace vantor::engine::api {
namespace {

namespace fields = protocol::fields;
using boost::asio::awaitable;
using protocol::ErrorCode;
using protocol::cbor::Map;
using protocol::cbor::Value;

constexpr std::size_t PEER_ID_LEN = 32;
constexpr std::size_t ALIAS_MAX = 64;
constexpr std::string_view ALIAS_TOO_LONG = "alias must be at most 64 bytes";
// The largest value a signed 64-bit column takes; bounds both the policy's byte limits and the
// revocation time.
constexpr std::uint64_t STORABLE_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

Result<std::string, ApiError> take_peer_id(Map& params) {
  // Minimum and maximum are equal, so only the exact length passes; the characters themselves are
  // not checked here.
  auto peer = fields::take_text_in(params, 1, PEER_ID_LEN, PEER_ID_LEN);
  if (!peer) return unexpected(from_decode(peer.error()));
  return std::move(*peer);
}

Value record_of(const PeerDeps& d, const store::PeerRow& row) {
  return protocol::api::encode_peer(peer_view(*d.presence, peer_table::stored_peer_of(row)), record_minor(d.negotiated));
}

awaitable<Result<std::optional<store::PeerRow>, ApiError>> load_peer(const PeerDeps& d, std::string peer_id) {
  // The job owns its copy of the id, so it does not depend on the caller's string while it waits
  // to run.
  auto job = [id = std::move(peer_id)](state::OpenedDb& db) { return store::get_peer(db.connection, id); };
  auto row = co_await dbq::run(*d.rt, d.db, std::move(job));
  if (!row) co_return unexpected(ApiError::from_state_error(std::move(row).error()));
  // Success can still hold no row. Callers must test the result first and the optional inside it
  // second.
  co_return std::move(*row);
}

// A byte limit of the policy map: absent, null or a number SQLite can hold.
std::optional<store::ByteLimit> byte_limit(const fields::NullableU64& v) {
  // The two levels of optional differ: an absent field gives no ByteLimit at all, while an
  // explicit null gives a ByteLimit that holds no number.
  if (!v) return std::nullopt;
  return store::ByteLimit{*v};
}
// The order of the tests guards both dereferences. 9223372036854775807 passes; one more is
// refused.
bool storable(const fields::NullableU64& v) { return !v || !*v || **v <= STORABLE_MAX; }

// Fields missing from the request stay empty in the change. The byte limits must have passed
// storable() before, as nothing is checked here.
store::PeerPolicyChange change_of(const protocol::api::PeerPolicy& p) {
  store::PeerPolicyChange c;
  if (p.accept_mode) {
    switch (*p.accept_mode) {
      case protocol::api::AcceptMode::ask: c.accept_mode = store::AcceptMode::ask; break;
      case protocol::api::AcceptMode::automatic: c.accept_mode = store::AcceptMode::auto_accept; break;
      case protocol::api::AcceptMode::deny: c.accept_mode = store::AcceptMode::deny; break;
    }
  }
  c.max_file_size = byte_limit(p.max_file_size);
  c.max_incomplete_bytes = byte_limit(p.max_incomplete_bytes);
  c.max_pending_transfers = p.max_pending_transfers;
  c.clip_send = p.clip_send;
  c.clip_receive = p.clip_receive;
  return c;
}

// Everything after the committed revocation, best effort and unreported. Owns all it
// uses: the request may be gone by the time it runs.
awaitable<bool> after_revocation(rt::Runtime& rt, dbq::DbRunner db, transfer::engine::EnginePtr transfers,
                                 std::shared_ptr<PeerEffects> fx, std::string peer_id, SecretArray<32> secret) {
  // If the list cannot be read, the cancels are skipped and the remaining steps still run.
  if (auto all = co_await transfer::engine::list_unfinished(transfers)) {
    for (const auto& t : *all) {
      if (t.peer_id != peer_id) continue;
      // A transfer that cannot be cancelled does not stop the revocation.
      auto cancelled = co_await transfer::engine::cancel(transfers, t.peer_id, t.transfer_id, t.direction);
      if (!cancelled) continue;
    }
  }
  // The cancels' TRANSFER_CANCEL messages reach the session before it closes: queued
  // behind the close, they would be dropped with it, and the peer would only pause.
  co_await transfers->events.flush(rt.executor());
  fx->close_peer(peer_id, ErrorCode::PeerNotTrusted);
  fx->wake_relays();
  // The new secret is in place and the discovery keys are refreshed before the other peers are
  // offered the update below.
  co_await fx->set_own_secret(std::move(secret));
  co_await fx->refresh_discovery_keys();
  auto job = [](state::OpenedDb& c) { return store::trusted_peer_ids(c.connection); };
  // A failed read only drops the offers; the reload after it still happens.
  if (auto ids = co_await dbq::run(rt, db, std::move(job)))
    for (const auto& id : *ids) fx->offer_secrets_update(id);
  // Comes last because it moves peer_id away, which the steps above still use.
  co_await fx->reload_peer(std::move(peer_id));
  co_return true;
}

}  // namespace

awaitable<Outcome> peers_list(PeerDeps d, Map& params) {
  auto page = take_limit_param(params);
  if (!page) co_return unexpected(std::move(page).error());
  std::optional<PeerCursor> cursor;
  // The cursor is parsed before any database work, so a malformed one costs no query.
  if (page->cursor) {
    auto c = parse_peer_cursor(*page->cursor);
    if (!c) co_return unexpected(std::move(c).error());
    cursor = std::move(*c);
  }
  // Reads the whole list for each page and cuts it in memory. The paging relies on the rows coming
  // back sorted by (paired_at, peer id), the order the cursor compares by.
  auto job = [](state::OpenedDb& db) { return store::list_peers(db.connection); };
  auto rows = co_await dbq::run(*d.rt, d.db, std::move(job));
  if (!rows) co_return unexpected(ApiError::from_state_error(std::move(rows).error()));

  PageCut cut(page->limit);
  protocol::cbor::Array records;
  // Points into rows, which must stay unchanged until the next cursor is built.
  const store::PeerRow* last = nullptr;
  bool more = false;
  for (const auto& row : *rows) {
    // The cursor is compared as a position, not looked up, so paging continues even if the row it
    // was made from is gone.
    if (cursor && !after_peer_cursor(*cursor, row.paired_at, row.peer_id)) continue;
    auto rec = record_of(d, row);
    if (!cut.admit(protocol::cbor::encoded_len(rec))) {
      more = true;
      break;
    }
    records.push_back(std::move(rec));
    last = &row;
  }
  std::optional<Bytes> next;
  // A cursor is given only when a row was left over. Five small rows with a limit of 2 come as
  // pages of 2, 2 and 1, and the last has no cursor.
  if (more && last) next = cursor_encode(last->paired_at, as_bytes(last->peer_id));
  co_return result(page_result(std::move(records), std::move(next)));
}

awaitable<Outcome> peers_get(PeerDeps d, Map& params) {
  auto peer = take_peer_id(params);
  if (!peer) co_return unexpected(std::move(peer).error());
  auto row = co_await load_peer(d, std::move(*peer));
  if (!row) co_return unexpected(std::move(row).error());
  if (!*row) co_return unexpected(not_found());
  co_return result(record_of(d, **row));
}

awaitable<Outcome> peers_revoke(PeerDeps d, Map& params) {
  auto peer = take_peer_id(params);
  if (!peer) co_return unexpected(std::move(peer).error());
  auto row = co_await load_peer(d, *peer);
  if (!row) co_return unexpected(std::move(row).error());
  if (!*row) co_return unexpected(not_found());
  // Revoking twice succeeds without a second write, a new secret or another round of follow-up
  // work.
  if ((*row)->status == store::PeerStatus::revoked) co_return no_result();

  // Clamped before the cast, so the stored time cannot turn negative.
  const auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(clock::now_unix_ms(), STORABLE_MAX));
  auto job = [id = *peer, now](state::OpenedDb& db) { return store::revoke_peer(db, id, now); };
  // The status read above may be out of date by now, so the write's own answer decides whether
  // this call did the revoking. Only then is there a secret to hand on.
  auto secret = co_await dbq::run_write(*d.rt, d.db, std::move(job));
  if (!secret) co_return unexpected(ApiError::from_state_error(std::move(secret).error()));
  if (!*secret) co_return unexpected(not_found());  // gone, or revoked by a concurrent call

  // The task gets copies of the shared pointers and owns the id and the secret, but takes the
  // runtime by reference, so the runtime must outlive it.
  auto rest = after_revocation(*d.rt, d.db, d.transfers, d.effects, std::move(*peer), std::move(**secret));
  (void)co_await run_to_end(*d.rt, std::move(rest), "peers.revoke");  // failures are not reported
  co_return no_result();
}

awaitable<Outcome> peers_set_policy(PeerDeps d, Map& params) {
  auto peer = take_peer_id(params);
  if (!peer) co_return unexpected(std::move(peer).error());
  auto policy = fields::take_record(params, 2, protocol::api::decode_peer_policy);
  if (!policy) co_return unexpected(from_decode(policy.error()));
  // Refused here rather than by the store: a parameter error must not read as the
  // engine-wide storage failure.
  if (!storable(policy->max_file_size) || !storable(policy->max_incomplete_bytes))
    co_return unexpected(ApiError::invalid_params(PARAMS_SCHEMA_TEXT));

  // Id and change are captured by value; peer itself is still needed for the reload after the
  // write.
  auto job = [id = *peer, change = change_of(*policy)](state::OpenedDb& db) {
    return store::set_peer_policy(db.connection, id, change);
  };
  auto found = co_await dbq::run_write(*d.rt, d.db, std::move(job));
  if (!found) co_return unexpected(ApiError::from_state_error(std::move(found).error()));
  if (!*found) co_return unexpected(not_found());
  // Reached only when the store found the peer, so an unknown id causes no reload.
  co_await d.effects->reload_peer(std::move(*peer));
  co_return no_result();
}

awaitable<Outcome> peers_rename(PeerDeps d, Map& params) {
  auto peer = take_peer_id(params);
  if (!peer) co_return unexpected(std::move(peer).error());
  auto alias_text = fields::take_text_in(params, 2, 0, ALIAS_MAX);
  if (!alias_text) co_return unexpected(from_decode(alias_text.error()));
  std::optional<std::string> alias;
  // Empty text is valid and gives the store no alias instead of an empty string.
  if (!alias_text->empty()) {
    alias = unicode::to_nfc(*alias_text);
    // Text that cannot be normalized is answered as a schema error, like a field of the wrong
    // type.
    if (!alias) co_return unexpected(from_decode(protocol::DecodeError::wrong_type(2)));
    // Checked again because NFC can lengthen text: 21 times U+0958 is 63 bytes on arrival, but
    // each becomes two characters of 3 bytes, 126 bytes in all.
    if (alias->size() > ALIAS_MAX) co_return unexpected(ApiError::invalid_params(ALIAS_TOO_LONG));
  }
  auto job = [id = *peer, alias](state::OpenedDb& db) { return store::set_peer_alias(db.connection, id, alias); };
  auto found = co_await dbq::run_write(*d.rt, d.db, std::move(job));
  if (!found) co_return unexpected(ApiError::from_state_error(std::move(found).error()));
  if (!*found) co_return unexpected(not_found());
  co_await d.effects->reload_peer(std::move(*peer));
  co_return no_result();
}

}  // namespace vantor::engine::api
