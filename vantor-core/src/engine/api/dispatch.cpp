// Routing: gate by method number and negotiated minor, then hand the map to the
// method's operation. Nothing here logs; errors go back to the client only.
#include "engine/api/dispatch.hpp"

#include "engine/api/engine_methods.hpp"
#include "engine/api/methods.hpp"
#include "engine/api/transfer_methods.hpp"
#include "engine/engine_parts.hpp"

namespace vantor::engine::api {
namespace {

using boost::asio::awaitable;

TransferDeps transfer_deps(const RequestContext& ctx, std::uint32_t negotiated) {
  auto& parts = *ctx.engine->parts;
  return TransferDeps{&ctx.engine->runtime, parts.db, parts.transfers, parts.reconcile_wake, negotiated};
}

awaitable<Outcome> not_offered() { co_return unexpected(code_only(protocol::ErrorCode::IpcUnknownMethod)); }

}  // namespace

awaitable<Outcome> dispatch(Request request, RequestContext ctx) {
  const std::uint32_t negotiated = ctx.minor->load();
  auto method = gate(request.method, negotiated);
  if (!method) {
    protocol::cbor::wipe_entries(request.params);
    co_return unexpected(std::move(method).error());
  }
  auto& params = request.params;
  // Named before any co_await (GCC 12 and temporaries in co_await operands).
  std::optional<TransferDeps> xfer;
  if (const auto n = static_cast<std::uint16_t>(*method); n >= 30 && n <= 37) xfer = transfer_deps(ctx, negotiated);
  Outcome out = unexpected(code_only(protocol::ErrorCode::IpcUnknownMethod));
  switch (*method) {
    case Method::session_hello: out = co_await session_hello(ctx, params); break;
    case Method::transfer_send: out = co_await transfer_send(*xfer, params); break;
    case Method::transfer_list: out = co_await transfer_list(*xfer, params); break;
    case Method::transfer_get: out = co_await transfer_get(*xfer, params); break;
    case Method::transfer_accept: out = co_await transfer_accept(*xfer, params); break;
    case Method::transfer_cancel:
      out = co_await transfer_control(*xfer, params, Control::cancel);
      break;
    case Method::transfer_pause:
      out = co_await transfer_control(*xfer, params, Control::pause);
      break;
    case Method::transfer_resume:
      out = co_await transfer_control(*xfer, params, Control::resume);
      break;
    case Method::transfer_export: out = co_await transfer_export(*xfer, params); break;
    default: out = co_await not_offered(); break;
  }
  // Whatever the method left unread may hold a secret a client sent by mistake.
  protocol::cbor::wipe_entries(params);
  co_return out;
}

}  // namespace vantor::engine::api
