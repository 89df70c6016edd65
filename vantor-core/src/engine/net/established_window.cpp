/*
 * Wraps a QUIC connection handle in a callback that ignores its string argument and widens the
 * receive window.
 */
#include "engine/net/established_window.hpp"

namespace vantor::engine::net {

session::channel::OnEstablished raise_receive_window(transport::quic::ConnectionHandle conn) {
  return [conn = std::move(conn)](const std::string&) { conn.set_receive_window(transport::quic::ESTABLISHED_RECEIVE_WINDOW); };
}

}  // namespace vantor::engine::net
