#pragma once
// The one error type of the transport module (QUIC and WebSocket streams).
// Callers branch on `kind`; `display()` is the text shown to users and logs.
#include <string>
#include <string_view>

#include "util/io_error.hpp"

namespace vantor::transport {

struct TransportError {
  enum class Kind : unsigned char { Tls, Connect, Connection, WebSocket, Io };

  Kind kind = Kind::Io;
  std::string text;  // payload of every kind but Io
  IoError io;        // payload of Io

  // Failure to make the certificate or a TLS / QUIC crypto configuration.
  static TransportError Tls(std::string_view t) { return {Kind::Tls, std::string(t), {}}; }
  // Failure to start a connection attempt.
  static TransportError Connect(std::string_view t) { return {Kind::Connect, std::string(t), {}}; }
  // A failed or lost connection.
  static TransportError Connection(std::string_view t) { return {Kind::Connection, std::string(t), {}}; }
  static TransportError WebSocket(std::string_view t) { return {Kind::WebSocket, std::string(t), {}}; }
  // Socket and runtime failures.
  static TransportError Io(IoError e) { return {Kind::Io, {}, std::move(e)}; }

  // "tls configuration: ...", "quic connect: ...", "quic connection: ...",
  // "websocket: ...", "io: " + the I/O error's text.
  std::string display() const;
};

inline std::string to_text(const TransportError& e) { return e.display(); }

}  // namespace vantor::transport
