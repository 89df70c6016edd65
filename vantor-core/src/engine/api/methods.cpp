/*
 * Maps method numbers to table entries and decides whether a connection may call them. The table
 * is fixed at compile time; gate looks a number up through find_method and then compares the
 * entry's minimum minor with the raw negotiated cell value. An unknown number and a gated method
 * get the same error, so a client cannot tell them apart by the answer.
 */
#include "engine/api/methods.hpp"

#include <algorithm>
#include <array>

#include "protocol/error_code.hpp"

namespace vantor::engine::api {
namespace {

constexpr std::optional<std::uint16_t> ANY = std::nullopt;

// A new entry goes at its place by number, and the array size has to grow with it; the ids must be
// strictly ascending, so a duplicate fails the build too.
constexpr std::array<MethodInfo, 33> TABLE{{
    {Method::session_hello, "session.hello", ANY},
    {Method::engine_status, "engine.status", ANY},
    {Method::device_set_name, "device.set_name", ANY},
    {Method::settings_get, "settings.get", 1},
    {Method::settings_change, "settings.change", 1},
    {Method::peers_list, "peers.list", ANY},
    {Method::peers_get, "peers.get", ANY},
    {Method::peers_revoke, "peers.revoke", ANY},
    {Method::peers_set_policy, "peers.set_policy", ANY},
    {Method::peers_rename, "peers.rename", ANY},
    {Method::pair_invite, "pair.invite", ANY},
    {Method::pair_join, "pair.join", ANY},
    {Method::pair_confirm, "pair.confirm", ANY},
    {Method::pair_cancel, "pair.cancel", ANY},
    {Method::pair_list, "pair.list", 1},
    {Method::transfer_send, "transfer.send", ANY},
    {Method::transfer_list, "transfer.list", ANY},
    {Method::transfer_accept, "transfer.accept", ANY},
    {Method::transfer_cancel, "transfer.cancel", ANY},
    {Method::transfer_pause, "transfer.pause", ANY},
    {Method::transfer_resume, "transfer.resume", ANY},
    {Method::transfer_get, "transfer.get", ANY},
    {Method::transfer_export, "transfer.export", 1},
    {Method::clip_push_local, "clip.push_local", ANY},
    {Method::clip_get, "clip.get", ANY},
    {Method::clip_send_current, "clip.send_current", 5},
    {Method::events_subscribe, "events.subscribe", ANY},
    {Method::events_unsubscribe, "events.unsubscribe", ANY},
    {Method::daemon_stop, "daemon.stop", ANY},
    {Method::relays_list, "relays.list", ANY},
    {Method::relays_add, "relays.add", ANY},
    {Method::relays_remove, "relays.remove", ANY},
    {Method::relay_provision, "relay.provision", 2},
}};

constexpr bool ascending() {
  for (std::size_t i = 1; i < TABLE.size(); ++i)
    if (static_cast<std::uint16_t>(TABLE[i - 1].method) >= static_cast<std::uint16_t>(TABLE[i].method)) return false;
  return true;
}
static_assert(ascending(), "find_method bisects the table");

ApiError unknown_method() { return ApiError{protocol::ErrorCode::IpcUnknownMethod, std::nullopt}; }

}  // namespace

std::span<const MethodInfo> method_table() noexcept { return TABLE; }

const MethodInfo* find_method(std::uint16_t number) noexcept {
  auto it = std::lower_bound(TABLE.begin(), TABLE.end(), number, [](const MethodInfo& m, std::uint16_t n) {
    return static_cast<std::uint16_t>(m.method) < n;
  });
  // lower_bound gives the first entry not below the number, which need not be a match: 5 lands on
  // peers.list (10), and 100 lands on end().
  if (it == TABLE.end() || static_cast<std::uint16_t>(it->method) != number) return nullptr;
  return &*it;
}

Result<Method, ApiError> gate(std::uint16_t number, std::uint32_t negotiated) noexcept {
  const MethodInfo* m = find_method(number);
  if (!m) return unexpected(unknown_method());
  // The limit test is needed because MINOR_UNSET is a huge number that would pass the minimum
  // check and open gated methods before hello. With a negotiated minor of 4, clip.send_current
  // (minimum 5) is refused and relay.provision (minimum 2) passes.
  if (m->min_minor && (negotiated >= MINOR_LIMIT || negotiated < *m->min_minor)) return unexpected(unknown_method());
  return m->method;
}

std::uint16_t record_minor(std::uint32_t negotiated) noexcept {
  // A bare cast would turn MINOR_UNSET into 65535, the highest minor there is, instead of the
  // lowest.
  return negotiated >= MINOR_LIMIT ? 0 : static_cast<std::uint16_t>(negotiated);
}

}  // namespace vantor::engine::api
