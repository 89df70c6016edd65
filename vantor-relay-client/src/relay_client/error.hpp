#pragma once
// The one error type of the relay client. Callers branch on `kind`; `fmt()` gives the
// text shown to users and written to logs.
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/relay_control.hpp"

namespace vantor::transport::ws {
struct WsError;
}

namespace vantor::relay_client {

struct RelayError {
  enum class Kind : std::uint8_t {
    InvalidUrl, Unreachable, Tls, HttpStatus, Relay, Protocol, Timeout, Closed, ClosedWithCode, Random,
  };

  Kind kind = Kind::Closed;
  std::string text;          // InvalidUrl, Unreachable, Protocol
  std::uint16_t number = 0;  // HttpStatus: the status; ClosedWithCode: the close code
  protocol::relay::RelayErrorCode code = protocol::relay::RelayErrorCode::bad_request;  // Relay

  static RelayError InvalidUrl(std::string_view t) { return {Kind::InvalidUrl, std::string(t)}; }
  static RelayError Unreachable(std::string_view t) { return {Kind::Unreachable, std::string(t)}; }
  static RelayError Tls() { return {Kind::Tls, {}}; }
  static RelayError HttpStatus(std::uint16_t status) { return {Kind::HttpStatus, {}, status}; }
  static RelayError Relay(protocol::relay::RelayErrorCode c) { return {Kind::Relay, {}, 0, c}; }
  static RelayError Protocol(std::string_view t) { return {Kind::Protocol, std::string(t)}; }
  static RelayError Timeout() { return {Kind::Timeout, {}}; }
  static RelayError Closed() { return {Kind::Closed, {}}; }
  static RelayError ClosedWithCode(std::uint16_t c) { return {Kind::ClosedWithCode, {}, c}; }
  static RelayError Random() { return {Kind::Random, {}}; }

  // A failure of the WebSocket client other than a refused upgrade: TLS failures
  // become Tls, everything else Unreachable with the client's text.
  static RelayError from_ws(const transport::ws::WsError& e);

  // "invalid relay URL: ...", "the relay refused the connection with HTTP 401", ...
  std::string fmt() const;

  bool operator==(const RelayError&) const = default;
};

inline std::string to_text(const RelayError& e) { return e.fmt(); }

}  // namespace vantor::relay_client
