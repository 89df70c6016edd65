// The frames we send over TLS; ws_connection_write.cpp says which.
#include "transport/ws_connection_ops.hpp"

namespace vantor::transport::ws::ops {

Moved write_message(SecureWs& ws, boost::asio::const_buffer message) { return ws.async_write(message, use_tuple); }

Done ping(SecureWs& ws) { return ws.async_ping({}, use_tuple); }

Done close(SecureWs& ws, const websocket::close_reason& reason) { return ws.async_close(reason, use_tuple); }

}  // namespace vantor::transport::ws::ops
