// Hello, status, the device name, settings, subscriptions and the daemon's stop.
#include "engine/api/engine_methods.hpp"

#include "clipboard/backend.hpp"
#include "engine/api/engine_adapters.hpp"
#include "engine/api/hello.hpp"
#include "engine/api/methods.hpp"
#include "engine/engine_parts.hpp"
#include "engine/reconcile.hpp"
#include "engine/relay/status.hpp"
#include "protocol/api_put.hpp"
#include "protocol/api_settings.hpp"
#include "protocol/api_status.hpp"
#include "protocol/fields.hpp"
#include "store/meta.hpp"
#include "store/relays.hpp"
#include "util/unicode.hpp"

namespace vantor::engine::api {
namespace {

using boost::asio::awaitable;
using protocol::ErrorCode;
using protocol::cbor::Map;
using protocol::cbor::Value;

constexpr std::size_t DISPLAY_NAME_MAX = 64;
// The text spells out the limit above, so the two have to change together.
constexpr std::string_view NAME_RANGE = "display name must be 1..=64 bytes";
constexpr std::string_view ONLY_DAEMON = "only a daemon can be stopped";

// The keys are copied under the lock and the states looked up after it is released, because
// connection_state_of is given the table itself. An entry may go in between; its key is then
// simply looked up again. An empty table gives false.
bool any_relay_connected(relay::ListenerTable& table) {
  std::vector<relay::RelayKey> keys;
  {
    auto held = table.lock_ignoring_poison();
    for (const auto& [key, entry] : *held) keys.push_back(key);
  }
  for (const auto& k : keys)
    if (relay::connection_state_of(table, k) == protocol::api::RelayConnection::connected) return true;
  return false;
}

protocol::api::ClipboardStatus clipboard_status_of(EngineRecord& e) {
  const auto& c = e.parts->clipboard;
  const bool failed = e.conditions->contains(Condition::clipboard_backend_failed);
  // With no clipboard engine the capability is worked out from a null backend, so status still has
  // a clipboard section to report.
  const auto cap = clipboard::clipboard_capability(c ? c->backend.get() : nullptr, failed);
  protocol::api::ClipboardStatus s;
  // Mode and reason are cast by number, so the clipboard's enums and the protocol's must keep
  // matching values.
  s.mode = static_cast<protocol::api::ClipboardMode>(cap.mode);
  s.apply = cap.apply;
  if (cap.reason) s.reason = static_cast<protocol::api::ClipboardReason>(*cap.reason);
  s.concealed = cap.concealed;
  return s;
}

}  // namespace

// Parameters are read before negotiate is given the connection's shared minor, so a malformed
// hello never gets as far as negotiation. The result carries this engine's own version numbers,
// not the negotiated minor.
awaitable<Outcome> session_hello(const RequestContext& ctx, Map& params) {
  auto hello = take_hello_params(params);
  if (!hello) co_return unexpected(std::move(hello).error());
  auto minor = negotiate(*hello, *ctx.minor);
  if (!minor) co_return unexpected(std::move(minor).error());
  protocol::api::HelloResult r;
  r.ipc_major = IPC_MAJOR;
  r.ipc_minor = IPC_MINOR;
  r.engine_version = VANTOR_ENGINE_VERSION;
  r.peer_id = ctx.engine->peer_id;
  r.display_name = *ctx.engine->display_name.lock_ignoring_poison();
  r.daemon = ctx.engine->daemon;
  co_return result(protocol::api::encode_hello_result(r));
}

// Both waits come first and either failure ends the call. The snapshot is then filled without
// suspending, which keeps its in-memory fields close together in time, though no single lock
// covers them.
awaitable<Outcome> engine_status(const RequestContext& ctx) {
  auto& e = *ctx.engine;
  auto& parts = *e.parts;
  auto overview = [](state::OpenedDb& db) { return store::relay_overview(db.connection); };
  auto relays = co_await dbq::run(e.runtime, parts.db, std::move(overview));
  if (!relays) co_return unexpected(ApiError::from_state_error(std::move(relays).error()));
  bool own_relay = false;
  // A relay without `supplied_by` counts as this device's own. If two relays are stored and both
  // have a supplier, `own_relay` stays false and the summary is not_reported, without the listener
  // table being asked.
  for (const auto& r : *relays) own_relay = own_relay || !r.supplied_by;
  auto unfinished = co_await transfer::engine::list_unfinished(parts.transfers);
  if (!unfinished) co_return unexpected(api_error_of_engine_error(std::move(unfinished).error()));

  protocol::api::StatusSnapshot s;
  s.peer_id = e.peer_id;
  s.display_name = *e.display_name.lock_ignoring_poison();
  s.linked_peers = parts.presence ? peer_links::connected_peers(*parts.presence) : 0;
  if (!own_relay)
    s.relay_summary = protocol::api::RelaySummary::not_reported;
  else if (parts.relays && any_relay_connected(*parts.relays->relays.listeners))
    s.relay_summary = protocol::api::RelaySummary::connected;
  else
    s.relay_summary = protocol::api::RelaySummary::none_connected;
  s.unfinished_transfers = unfinished->size();
  s.fingerprint = e.fingerprint;
  // The order here is the order of conditions in the answer. Each is cast by number, so Condition
  // and the protocol's EngineCondition must agree on the values.
  const Condition all[] = {Condition::key_store_unreachable, Condition::storage_failure,
                           Condition::clipboard_backend_failed};
  for (Condition c : all)
    if (e.conditions->contains(c)) s.conditions.push_back(static_cast<protocol::api::EngineCondition>(c));
  s.clipboard = clipboard_status_of(e);
  co_return result(protocol::api::encode_status(s, record_minor(ctx.minor->load())));
}

// The name is stored first, then put in the shared cell, then announced through the hub. If the
// write fails, the cell and the hub keep the old name, so what runs never gets ahead of what is
// stored.
awaitable<Outcome> device_set_name(const RequestContext& ctx, Map& params) {
  auto given = protocol::fields::take_text_in(params, 1, 1, DISPLAY_NAME_MAX);
  if (!given) co_return unexpected(from_decode(given.error()));
  auto name = unicode::to_nfc(*given);
  // Checked again because normalising can change the length: twenty U+0958 letters are 60 bytes as
  // sent, but NFC splits each into two code points of 3 bytes, and the resulting 120 bytes are
  // refused.
  if (!name || name->empty() || name->size() > DISPLAY_NAME_MAX) co_return unexpected(ApiError::invalid_params(NAME_RANGE));
  auto& e = *ctx.engine;
  // The job gets its own copy, since the name is still needed for the cell after the write.
  auto job = [n = *name](state::OpenedDb& db) { return store::set_display_name(db.connection, n); };
  auto stored = co_await dbq::run_write(e.runtime, e.parts->db, std::move(job));
  if (!stored) co_return unexpected(ApiError::from_state_error(std::move(stored).error()));
  *e.display_name.lock_ignoring_poison() = std::move(*name);
  // Must follow the assignment as a separate statement: local_params_of locks the same cell to
  // read the new name.
  e.parts->hub.set_local_params(local_params_of(e));
  co_return no_result();
}

// An ordinary function, not a coroutine, because answer_at_once calls it on the caller's thread;
// it must not wait.
Outcome read_settings(const RequestContext& ctx, Map& params) {
  Map taken = std::move(params);
  auto ids = protocol::api::decode_settings_read_params(std::move(taken));
  if (!ids) return unexpected(from_decode(ids.error()));
  std::optional<std::span<const protocol::api::SettingId>> filter;
  // No list at all leaves the filter unset, which differs from an empty list. The span points into
  // `ids`, which outlives the call to view.
  if (*ids) filter = std::span<const protocol::api::SettingId>(**ids);
  auto items = ctx.engine->parts->settings->view(ctx.minor->load(), filter);
  // Already {1: {id: {1: value, 2: source}}}.
  return result(Value::from_map(protocol::api::encode_settings_map(items)));
}

awaitable<Outcome> settings_get(const RequestContext& ctx, Map& params) { co_return read_settings(ctx, params); }

awaitable<Outcome> settings_change(const RequestContext& ctx, Map& params) {
  // The change context refers to the object behind `targets`, so this local has to stay until
  // apply has finished.
  auto targets = change_targets(ctx.engine);
  settings::ChangeContext change{ctx.engine->runtime, ctx.engine->parts->settings, *ctx.engine->conditions, *targets,
                                 session_source(ctx.engine)};
  Map taken = std::move(params);
  auto done = co_await settings::apply(change, std::move(taken), ctx.minor->load());
  if (!done) co_return unexpected(std::move(done).error());
  co_return no_result();
}

awaitable<Outcome> events_subscribe(const RequestContext& ctx, Map& params) {
  auto kinds = protocol::fields::take_u16_list(params, 1);
  if (!kinds) co_return unexpected(from_decode(kinds.error()));
  std::uint32_t mask = 0;
  // One bit per event kind: kinds 1 and 3 give 2 + 8 = 10. Kinds from 32 up are passed over
  // without an error, as shifting a 32-bit value that far is undefined. An empty list gives 0, the
  // same as unsubscribing.
  for (std::uint16_t k : *kinds)
    if (k < 32) mask |= std::uint32_t{1} << k;
  // Replaces the earlier subscription instead of adding to it, and comes before the pass so that
  // the mask is already in place for events the pass publishes.
  ctx.mask->exchange(mask);
  // The client sees the transfers as they stand now, not only later changes.
  co_await reconcile::pass(ctx.engine);
  // The loop passes seldom while nobody listens: from now on it ticks again.
  if (ctx.engine->parts) ctx.engine->parts->reconcile->wake();
  co_return no_result();
}

awaitable<Outcome> events_unsubscribe(const RequestContext& ctx) {
  ctx.mask->exchange(0);
  co_return no_result();
}

awaitable<Outcome> daemon_stop(const RequestContext& ctx) {
  if (!ctx.engine->daemon) co_return unexpected(ApiError::make(ErrorCode::PolicyDenied, ONLY_DAEMON));
  // Only sets the stop signal; the client gets its answer without waiting for the shutdown to
  // finish.
  ctx.engine->parts->stop.set(true);
  co_return no_result();
}

}  // namespace vantor::engine::api
