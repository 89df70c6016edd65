// The HTTP upgrade that opens a connection (Beast's HTTP writer and parser make this the
// costliest unit to build). Over TLS, with the TLS handshake before it:
// ws_connection_tls_handshake.cpp.
#include "transport/ws_connection_ops.hpp"

namespace vantor::transport::ws::ops {

Done upgrade(PlainWs& ws, websocket::response_type& res, beast::string_view host, beast::string_view target) {
  return ws.async_handshake(res, host, target, use_tuple);
}

}  // namespace vantor::transport::ws::ops
