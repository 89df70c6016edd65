/*
 * Turns client parameter maps into relay reads and changes in the database, and passes stored
 * changes on to the engine's live parts. A method takes its parameters first and ends at the first
 * bad one, before a database job starts. Adding and removing share one path: drop the URL's entry
 * in the refresh map, run the write job, offer trusted peers an update if the job's answer calls
 * for it, then signal the wake-up. The signal comes last, so whoever it wakes finds the change
 * already stored. Listing joins stored rows with live listener state, and provisioning leaves the
 * work to the provision module.
 */
#include "engine/api/relay_methods.hpp"

#include <limits>

#include "clock/timestamp.hpp"
#include "engine/api/methods.hpp"
#include "engine/api_params.hpp"
#include "engine/provision/provision.hpp"
#include "engine/provision/refresh_map.hpp"
#include "engine/relay/status.hpp"
#include "protocol/fields.hpp"
#include "store/peers.hpp"
#include "store/relays.hpp"
#include "util/log.hpp"

namespace vantor::engine::api {
namespace {

namespace fields = protocol::fields;
using boost::asio::awaitable;
using protocol::ErrorCode;
using protocol::cbor::Map;
using protocol::cbor::Value;

constexpr std::string_view LOG = "vantor_core::engine";
constexpr std::size_t URL_MAX = 255;
constexpr std::size_t TOKEN_MIN = 16;
constexpr std::size_t TOKEN_MAX = 64;
constexpr std::string_view WSS = "wss://";
constexpr std::string_view MUST_BE_WSS = "a relay URL must be wss://";
constexpr std::string_view NO_QUERY = "a relay URL must not have a query or a fragment";

// Key 1 holds the URL, with a length from 1 to 255. Only the length is judged here; the scheme and
// query checks are in relays_add. The move keeps the text from being copied into the result, whose
// error type differs from the decoder's.
Result<std::string, ApiError> take_url(Map& params) {
  auto url = fields::take_text_in(params, 1, 1, URL_MAX);
  if (!url) return unexpected(from_decode(url.error()));
  return std::move(*url);
}

// Every trusted peer is offered a SECRETS_UPDATE; the hub sends one where it is owed.
// A failed read is logged: the change itself is stored and stands.
awaitable<void> tell_trusted_peers(relay::Context& ctx) {
  auto job = [](state::OpenedDb& db) { return store::trusted_peer_ids(db.connection); };
  auto ids = co_await dbq::run(ctx.rt, ctx.db, std::move(job));
  if (!ids) {
    log::warn(LOG, "the trusted peers could not be told of the relay change", {{"error", ids.error().fmt()}});
    co_return;
  }
  for (const auto& id : *ids) ctx.hub.offer_secrets_update(id);
}

}  // namespace

awaitable<Outcome> relays_list(relay::ContextPtr ctx, std::uint32_t negotiated) {
  auto job = [](state::OpenedDb& db) { return store::relay_overview(db.connection); };
  auto rows = co_await dbq::run(ctx->rt, ctx->db, std::move(job));
  if (!rows) co_return unexpected(ApiError::from_state_error(std::move(rows).error()));
  // Settled once, so all records of one answer are encoded for the same minor version.
  const auto minor = record_minor(negotiated);
  auto& listeners = *ctx->relays.listeners;
  protocol::cbor::Array out;
  for (auto& row : *rows) {
    // Built before the moves below, which leave the row's URL and supplier in an unspecified
    // state. The listener state is looked up after the database read has returned, so it may be
    // newer than the row beside it.
    const relay::RelayKey key{row.url, row.supplied_by};
    protocol::api::RelayRecord r;
    r.url = std::move(row.url);
    r.shared = row.shared;
    r.supplied_by = std::move(row.supplied_by);
    r.connection = relay::connection_state_of(listeners, key);
    r.failure_reason = relay::failure_reason_of(listeners, key);
    // Only a provisioned relay without a supplier gets a provision state. The lookup uses r.url
    // because row.url has been moved from by now.
    if (!r.supplied_by && row.provisioned) r.provision_state = ctx->refresh_map->state_of(r.url);
    out.push_back(protocol::api::encode_relay(r, minor));
  }
  co_return result(Value::from_array(std::move(out)));
}

awaitable<Outcome> relays_add(relay::ContextPtr ctx, Map& params) {
  auto url = take_url(params);
  if (!url) co_return unexpected(std::move(url).error());
  auto token_value = fields::take_field(params, 2);
  if (!token_value) co_return unexpected(from_decode(protocol::DecodeError::missing_field(2)));
  auto token = fields::expect_secret_bytes(std::move(*token_value), 2, TOKEN_MIN, TOKEN_MAX);
  if (!token) co_return unexpected(from_decode(token.error()));
  auto shared = fields::take_opt_bool(params, 3);
  if (!shared) co_return unexpected(from_decode(shared.error()));

  if (url->size() < WSS.size() + 1 || std::string_view(*url).substr(0, WSS.size()) != WSS)
    co_return unexpected(ApiError::invalid_params(MUST_BE_WSS));
  if (has_query_or_fragment(*url)) co_return unexpected(ApiError::invalid_params(NO_QUERY));

  // The clock value is unsigned. Capping it at the largest signed value keeps the cast from
  // turning a huge time negative.
  const auto now = static_cast<std::int64_t>(
      std::min<std::uint64_t>(clock::now_unix_ms(), std::numeric_limits<std::int64_t>::max()));
  // Forgotten before and after the job, so an entry made in between goes as well.
  ctx->refresh_map->forget(*url);
  // The URL is copied, not moved, because it is needed again after the job.
  auto job = [u = *url, t = std::move(*token), s = *shared, now](state::OpenedDb& db) {
    return store::add_relay(db, u, t.reveal(), s, now);
  };
  auto changed = co_await dbq::run_write(ctx->rt, ctx->db, std::move(job));
  if (!changed) co_return unexpected(ApiError::from_state_error(std::move(changed).error()));
  ctx->refresh_map->forget(*url);
  // The flag decides only whether peers are told; the wake-up follows either way.
  if (*changed) co_await tell_trusted_peers(*ctx);
  ctx->wake->signal();
  co_return no_result();
}

awaitable<Outcome> relays_remove(relay::ContextPtr ctx, Map& params) {
  auto url = take_url(params);
  if (!url) co_return unexpected(std::move(url).error());
  ctx->refresh_map->forget(*url);
  auto job = [u = *url](state::OpenedDb& db) { return store::remove_relay(db.connection, u); };
  auto removed = co_await dbq::run_write(ctx->rt, ctx->db, std::move(job));
  ctx->refresh_map->forget(*url);  // whatever the job answered
  if (!removed) co_return unexpected(ApiError::from_state_error(std::move(removed).error()));
  // The answer has three layers: a failed job, no such relay (an empty optional), and a flag
  // saying whether trusted peers must hear of the removal.
  if (!*removed) co_return unexpected(not_found());
  if (**removed) co_await tell_trusted_peers(*ctx);
  ctx->wake->signal();
  co_return no_result();
}

awaitable<Outcome> relay_provision(relay::ContextPtr ctx, Map& params) {
  // Asked before the URL is read, so this refusal wins over a bad parameter. It applies only to a
  // browser host whose hook is set and answers no.
  if (ctx->host_kind == relay::HostKind::browser && ctx->keeps_relay_tokens && !ctx->keeps_relay_tokens())
    co_return unexpected(ApiError::make(ErrorCode::PolicyDenied, provision::NO_RELAY_TOKENS_TEXT));
  auto url = take_url(params);
  if (!url) co_return unexpected(std::move(url).error());
  auto answer = co_await provision::provision_relay(ctx, std::move(*url));
  if (!answer) co_return unexpected(std::move(answer).error());
  co_return result(protocol::api::encode_provision_result(*answer));
}

}  // namespace vantor::engine::api
