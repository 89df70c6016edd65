/*
 * Builds an error's display text by putting a prefix chosen by kind before its payload.
 */
#include "transport/error.hpp"

namespace vantor::transport {

std::string TransportError::display() const {
  switch (kind) {
    case Kind::Tls: return "tls configuration: " + text;
    case Kind::Connect: return "quic connect: " + text;
    case Kind::Connection: return "quic connection: " + text;
    case Kind::WebSocket: return "websocket: " + text;
    case Kind::Io: return "io: " + io.text();
  }
  // Reached only if kind holds no listed enumerator.
  return text;
}

}  // namespace vantor::transport
