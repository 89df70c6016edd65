// The WebSocket connection's TLS operations for the relay exchange target, which opens
// plain connections only: it links these in place of the TLS units, whose build costs
// as much as the plain ones, and fails loudly should a TLS path ever be reached.
#include <cstdio>
#include <cstdlib>

#include "transport/ws_connection_ops.hpp"

namespace vantor::transport::ws::ops {

namespace {
[[noreturn]] void no_tls(const char* what) {
  std::fprintf(stderr, "fuzz_relay_exchange: TLS operation %s reached in a plain-only build\n", what);
  std::abort();
}
}  // namespace

Moved read_message(SecureWs&, beast::flat_buffer&) { no_tls("read"); }
Moved write_message(SecureWs&, boost::asio::const_buffer) { no_tls("write"); }
Done ping(SecureWs&) { no_tls("ping"); }
Done close(SecureWs&, const websocket::close_reason&) { no_tls("close"); }
Done tls_handshake(SecureWs&) { no_tls("handshake"); }
Done upgrade(SecureWs&, websocket::response_type&, beast::string_view, beast::string_view) { no_tls("upgrade"); }

}  // namespace vantor::transport::ws::ops
