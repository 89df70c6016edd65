// The frames we send: messages, pings and our Close (whose wait for the peer's Close
// reads, as a read does). Over TLS: ws_connection_tls_write.cpp.
#include "transport/ws_connection_ops.hpp"

namespace vantor::transport::ws::ops {

Moved write_message(PlainWs& ws, boost::asio::const_buffer message) { return ws.async_write(message, use_tuple); }

Done ping(PlainWs& ws) { return ws.async_ping({}, use_tuple); }

Done close(PlainWs& ws, const websocket::close_reason& reason) { return ws.async_close(reason, use_tuple); }

}  // namespace vantor::transport::ws::ops
