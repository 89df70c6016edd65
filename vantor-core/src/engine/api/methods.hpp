#pragma once
// The engine API's method table and version gate: which 16-bit numbers name a method,
// and which negotiated IPC minor each needs. Pure; the dispatcher routes by it.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "errors/api_error.hpp"
#include "util/result.hpp"

namespace vantor::engine::api {

// The engine's own IPC version, reported by session.hello.
inline constexpr std::uint16_t IPC_MAJOR = 1;
inline constexpr std::uint16_t IPC_MINOR = 5;
// The negotiated-minor cell before any hello succeeded; anything from 0x10000 on
// reads as "no hello yet".
inline constexpr std::uint32_t MINOR_UNSET = 0xFFFF'FFFF;
inline constexpr std::uint32_t MINOR_LIMIT = 0x1'0000;

enum class Method : std::uint16_t {
  session_hello = 0,
  engine_status = 1,
  device_set_name = 2,
  settings_get = 3,
  settings_change = 4,
  peers_list = 10,
  peers_get = 11,
  peers_revoke = 12,
  peers_set_policy = 13,
  peers_rename = 14,
  pair_invite = 20,
  pair_join = 21,
  pair_confirm = 22,
  pair_cancel = 23,
  pair_list = 24,
  transfer_send = 30,
  transfer_list = 31,
  transfer_accept = 32,
  transfer_cancel = 33,
  transfer_pause = 34,
  transfer_resume = 35,
  transfer_get = 36,
  transfer_export = 37,
  clip_push_local = 40,
  clip_get = 41,
  clip_send_current = 42,
  events_subscribe = 50,
  events_unsubscribe = 51,
  daemon_stop = 60,
  relays_list = 70,
  relays_add = 71,
  relays_remove = 72,
  relay_provision = 73,
};

struct MethodInfo {
  Method method;
  std::string_view name;
  std::optional<std::uint16_t> min_minor;  // none: not gated at all, not even before hello
};

// All 33 methods in ascending id order.
std::span<const MethodInfo> method_table() noexcept;
// The entry of a method number; none for a number the table lacks.
const MethodInfo* find_method(std::uint16_t number) noexcept;

// 0x8003 without text for an unknown number, or for a gated method on a connection
// whose negotiated minor (the raw cell value) is unset or too low.
Result<Method, ApiError> gate(std::uint16_t number, std::uint32_t negotiated) noexcept;

// The minor that records are encoded for: the negotiated one, 0 before any hello.
std::uint16_t record_minor(std::uint32_t negotiated) noexcept;

}  // namespace vantor::engine::api
