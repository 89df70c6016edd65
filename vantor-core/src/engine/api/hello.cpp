/*
 * Reads a client's hello parameters and settles the connection's IPC minor. The versions from
 * take_hello_params go to negotiate, which checks the major before it touches the connection's
 * atomic cell.
 */
#include "engine/api/hello.hpp"

#include <algorithm>

#include "engine/api/methods.hpp"
#include "protocol/fields.hpp"
#include "util/bytes.hpp"

namespace vantor::engine::api {
namespace {

constexpr std::string_view MAJOR_DIFFERS = "the IPC major version of the client and the engine differ";
constexpr std::size_t CLIENT_NAME_MAX = 64;

}  // namespace

Result<HelloParams, ApiError> take_hello_params(protocol::cbor::Map& params) {
  const auto schema = ApiError::invalid_params(PARAMS_SCHEMA_TEXT);
  auto major = protocol::fields::take_u16(params, 1);
  if (!major) return unexpected(schema);
  auto minor = protocol::fields::take_u16(params, 2);
  if (!minor) return unexpected(schema);
  auto name = protocol::fields::take_text_in(params, 3, 1, CLIENT_NAME_MAX);
  if (!name) return unexpected(schema);
  wipe(*name);  // neither stored nor logged
  return HelloParams{*major, *minor};
}

Result<std::uint32_t, ApiError> negotiate(const HelloParams& hello, std::atomic<std::uint32_t>& cell) {
  if (hello.major != IPC_MAJOR) return unexpected(ApiError::make(protocol::ErrorCode::IpcVersion, MAJOR_DIFFERS));
  std::uint32_t expected = MINOR_UNSET;
  // The lower minor wins: a client at 9 is offered 5, a client at 2 is offered 2.
  const std::uint32_t offered = std::min<std::uint32_t>(hello.minor, IPC_MINOR);
  // A failed exchange writes the cell's current value into expected, so a later hello is answered
  // with the minor already fixed: with 3 stored, an offer of 5 returns 3.
  if (cell.compare_exchange_strong(expected, offered)) return offered;
  return expected;
}

}  // namespace vantor::engine::api
