// Reading over TLS; ws_connection_read.cpp says what a read does.
#include "transport/ws_connection_ops.hpp"

namespace vantor::transport::ws::ops {

Moved read_message(SecureWs& ws, beast::flat_buffer& buf) { return ws.async_read(buf, use_tuple); }

}  // namespace vantor::transport::ws::ops
