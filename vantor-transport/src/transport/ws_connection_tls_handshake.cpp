// The handshakes that open a connection over TLS: TLS, then the HTTP upgrade.
#include "transport/ws_connection_ops.hpp"

namespace vantor::transport::ws::ops {

Done tls_handshake(SecureWs& ws) {
  return ws.next_layer().async_handshake(boost::asio::ssl::stream_base::client, use_tuple);
}

Done upgrade(SecureWs& ws, websocket::response_type& res, beast::string_view host, beast::string_view target) {
  return ws.async_handshake(res, host, target, use_tuple);
}

}  // namespace vantor::transport::ws::ops
