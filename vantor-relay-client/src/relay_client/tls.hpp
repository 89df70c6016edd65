#pragma once
// The TLS client configuration of every relay connection and of the token service:
// TLS 1.2 and 1.3, the built-in root list (carried in the program, never the system
// store) plus any extra roots the engine's start options give, and standard
// verification of the chain and of the server name. Parsing the built-in list costs
// tens of milliseconds, so it is added on the first connection, not when the
// configuration is built: an engine that never meets a relay never pays for it.
#include <memory>
#include <vector>

#include "relay_client/error.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace vantor::relay_client {

namespace tls {
struct BuiltinRoots;
}

// Built once per engine and shared read-only by all relay work.
struct RelayTls {
  std::shared_ptr<boost::asio::ssl::context> config;     // the token service's HTTPS exchange
  std::shared_ptr<boost::asio::ssl::context> connector;  // WebSocket connections; same configuration
  std::shared_ptr<tls::BuiltinRoots> builtin;            // added once, before the first handshake
};

namespace tls {

// Fails with RelayError::Unreachable carrying the TLS library's text when an extra root
// (DER) is refused or the configuration cannot be built.
Result<RelayTls, RelayError> client_config(const std::vector<Bytes>& extra_roots_der);

// Adds the built-in roots to the configuration, once, whichever thread asks first;
// later calls return at once. Every connection calls it before its handshake. A
// bundle entry that does not parse ends the list there, as it always has.
void ensure_builtin_roots(const RelayTls& tls);

// How many trust anchors the built-in list holds.
std::size_t builtin_root_count();

}  // namespace tls
}  // namespace vantor::relay_client
