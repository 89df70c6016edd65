// Routing: gate by method number and negotiated minor, then hand the map to the
// method's operation. Nothing here logs; errors go back to the client only.
#include "engine/api/dispatch.hpp"

#include "engine/api/clipboard_methods.hpp"
#include "engine/api/engine_adapters.hpp"
#include "engine/api/engine_methods.hpp"
#include "engine/api/methods.hpp"
#include "engine/api/pairing_methods.hpp"
#include "engine/api/relay_methods.hpp"
#include "engine/engine_parts.hpp"

namespace vantor::engine::api {
namespace {

using boost::asio::awaitable;
using protocol::cbor::Map;

// Whatever has no case of its own goes to transfer_export, so a further method in this group needs
// a case here or it would run as an export.
awaitable<Outcome> transfer_method(Method m, TransferDeps d, Map& params) {
  switch (m) {
    case Method::transfer_send: co_return co_await transfer_send(std::move(d), params);
    case Method::transfer_list: co_return co_await transfer_list(std::move(d), params);
    case Method::transfer_get: co_return co_await transfer_get(std::move(d), params);
    case Method::transfer_accept: co_return co_await transfer_accept(std::move(d), params);
    case Method::transfer_cancel: co_return co_await transfer_control(std::move(d), params, Control::cancel);
    case Method::transfer_pause: co_return co_await transfer_control(std::move(d), params, Control::pause);
    case Method::transfer_resume: co_return co_await transfer_control(std::move(d), params, Control::resume);
    default: co_return co_await transfer_export(std::move(d), params);
  }
}

// The default again takes a real method, the rename, and not an error: the method number must have
// passed the gate and belong to this group before it gets here.
awaitable<Outcome> peer_method(Method m, PeerDeps d, Map& params) {
  switch (m) {
    case Method::peers_list: co_return co_await peers_list(std::move(d), params);
    case Method::peers_get: co_return co_await peers_get(std::move(d), params);
    case Method::peers_revoke: co_return co_await peers_revoke(std::move(d), params);
    case Method::peers_set_policy: co_return co_await peers_set_policy(std::move(d), params);
    default: co_return co_await peers_rename(std::move(d), params);
  }
}

// Listing takes no parameters, so anything a client sent with it stays in the map until dispatch
// wipes it.
awaitable<Outcome> pairing_method(Method m, PairingPtr p, std::uint32_t negotiated, Map& params) {
  switch (m) {
    case Method::pair_invite: co_return co_await pair_invite(std::move(p), negotiated, params);
    case Method::pair_join: co_return co_await pair_join(std::move(p), params);
    case Method::pair_confirm: co_return co_await pair_confirm(std::move(p), params);
    case Method::pair_cancel: co_return co_await pair_cancel(std::move(p), params);
    default: co_return co_await pair_list(std::move(p), negotiated);
  }
}

// The tens digit of the method number picks the group: 41 / 10 = 4 is a clipboard method. Groups
// 1, 2, 3, 4 and 7 need engine parts prepared for them; other numbers fall through to the switch
// at the end, whose methods take the request context itself.
awaitable<Outcome> route(Method m, const RequestContext& ctx, std::uint32_t negotiated, Map& params) {
  const auto group = static_cast<std::uint16_t>(m) / 10;
  // Each group's parts are named before the co_await (GCC 12 and temporaries).
  if (group == 1) {
    auto d = peer_deps(ctx, negotiated);
    co_return co_await peer_method(m, std::move(d), params);
  }
  if (group == 2) {
    // A copy of the engine's pointer: the std::move below empties this local one and leaves the
    // engine's own in place.
    auto p = ctx.engine->parts->pairing;
    co_return co_await pairing_method(m, std::move(p), negotiated, params);
  }
  if (group == 3) {
    auto d = transfer_deps(ctx, negotiated);
    co_return co_await transfer_method(m, std::move(d), params);
  }
  if (group == 4) {
    auto clip = ctx.engine->parts->clipboard;
    // Read here, before any waiting, so the send works with the condition as it stood when the
    // request was routed. The other two methods do not use it.
    const bool failed = ctx.engine->conditions->contains(Condition::clipboard_backend_failed);
    if (m == Method::clip_push_local) co_return co_await clip_push_local(std::move(clip), params);
    if (m == Method::clip_get) co_return co_await clip_get(std::move(clip), negotiated, params);
    co_return co_await clip_send_current(std::move(clip), failed, params);
  }
  if (group == 7) {
    auto relays = ctx.engine->parts->relays;
    if (m == Method::relays_list) co_return co_await relays_list(std::move(relays), negotiated);
    if (m == Method::relays_add) co_return co_await relays_add(std::move(relays), params);
    if (m == Method::relays_remove) co_return co_await relays_remove(std::move(relays), params);
    // Provisioning is what remains after the three tests above; a new relay method has to be
    // tested for before this line.
    co_return co_await relay_provision(std::move(relays), params);
  }
  switch (m) {
    case Method::session_hello: co_return co_await session_hello(ctx, params);
    case Method::engine_status: co_return co_await engine_status(ctx);
    case Method::device_set_name: co_return co_await device_set_name(ctx, params);
    case Method::settings_get: co_return co_await settings_get(ctx, params);
    case Method::settings_change: co_return co_await settings_change(ctx, params);
    case Method::events_subscribe: co_return co_await events_subscribe(ctx, params);
    case Method::events_unsubscribe: co_return co_await events_unsubscribe(ctx);
    case Method::daemon_stop: co_return co_await daemon_stop(ctx);
    // Reached by a number that passed the gate but has neither a group above nor a case here, so
    // it still gets an answer.
    default: co_return unexpected(code_only(protocol::ErrorCode::IpcUnknownMethod));
  }
}

}  // namespace

// Request and context are taken by value, so they live in this coroutine's frame and the
// references handed down to the methods stay valid across every suspension. The minor is loaded
// once: the gate and the groups that are passed `negotiated` agree on it even if the shared value
// changes while a method waits.
awaitable<Outcome> dispatch(Request request, RequestContext ctx) {
  const std::uint32_t negotiated = ctx.minor->load();
  auto method = gate(request.method, negotiated);
  if (!method) {
    // A refused request is wiped as well, though its parameters were never read.
    protocol::cbor::wipe_entries(request.params);
    co_return unexpected(std::move(method).error());
  }
  Outcome out = co_await route(*method, ctx, negotiated, request.params);
  // Whatever the method left unread may hold a secret a client sent by mistake.
  protocol::cbor::wipe_entries(request.params);
  co_return out;
}

// Compares the raw number before anything else, so that for other methods the request is still
// whole when the caller passes it to dispatch. For settings.get it runs the same gate and the same
// read_settings as the coroutine path, which keeps the two answers alike.
std::optional<Outcome> answer_at_once(Request& request, const RequestContext& ctx) {
  if (request.method != static_cast<std::uint16_t>(Method::settings_get)) return std::nullopt;
  auto method = gate(request.method, ctx.minor->load());
  Outcome out = method ? read_settings(ctx, request.params) : Outcome(unexpected(std::move(method).error()));
  protocol::cbor::wipe_entries(request.params);
  return out;
}

}  // namespace vantor::engine::api
