// The handshakes that open a connection: TLS, then the HTTP upgrade (Beast's HTTP
// writer and parser make this the costliest unit to build).
#include "transport/ws_connection_ops.hpp"

namespace vantor::transport::ws::ops {

Done tls_handshake(SecureWs& ws) {
  return ws.next_layer().async_handshake(boost::asio::ssl::stream_base::client, use_tuple);
}

Done upgrade(PlainWs& ws, websocket::response_type& res, beast::string_view host, beast::string_view target) {
  return ws.async_handshake(res, host, target, use_tuple);
}
Done upgrade(SecureWs& ws, websocket::response_type& res, beast::string_view host, beast::string_view target) {
  return ws.async_handshake(res, host, target, use_tuple);
}

}  // namespace vantor::transport::ws::ops
