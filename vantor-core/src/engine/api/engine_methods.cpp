// Hello, status, the device name, settings, subscriptions and the daemon's stop.
#include "engine/api/engine_methods.hpp"

#include "engine/api/hello.hpp"
#include "engine/api/methods.hpp"
#include "engine/engine_parts.hpp"
#include "protocol/api_status.hpp"

namespace vantor::engine::api {

using boost::asio::awaitable;
using protocol::cbor::Map;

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

}  // namespace vantor::engine::api
