/*
 * Turns a RelayError into one line of text: the switch picks the sentence by kind and adds only
 * the field that kind uses, so HttpStatus with number 401 ends in "HTTP 401".
 */
#include "relay_client/error.hpp"

namespace vantor::relay_client {

std::string RelayError::fmt() const {
  switch (kind) {
    case Kind::InvalidUrl: return "invalid relay URL: " + text;
    case Kind::Unreachable: return "cannot reach the relay: " + text;
    case Kind::Tls: return "the TLS handshake with the relay failed";
    case Kind::HttpStatus: return "the relay refused the connection with HTTP " + std::to_string(number);
    case Kind::Relay: return "the relay answered with " + std::string(protocol::relay::name(code));
    case Kind::Protocol: return "relay protocol violation: " + text;
    case Kind::Timeout: return "the relay did not answer in time";
    case Kind::Closed: return "the relay closed the connection";
    case Kind::ClosedWithCode: return "the relay closed the connection with code " + std::to_string(number);
    case Kind::Random: return "the system random generator failed";
  }
  // Reached only when kind holds a value outside the enumerators, since each case above returns.
  return text;
}

}  // namespace vantor::relay_client

