// Reading, the largest of the connection's operations: it also answers pings and the
// peer's Close while it waits for a message. Over TLS: ws_connection_tls_read.cpp.
#include "transport/ws_connection_ops.hpp"

namespace vantor::transport::ws::ops {

Moved read_message(PlainWs& ws, beast::flat_buffer& buf) { return ws.async_read(buf, use_tuple); }

}  // namespace vantor::transport::ws::ops
