#pragma once
// Test seams of the QUIC transport: what a misbehaving or differently configured peer
// needs, and what tests look at. Not for product code.
#include <boost/asio/awaitable.hpp>

#include "transport/quic.hpp"
#include "transport/quic_tls.hpp"

namespace vantor::transport::quic {

struct EndpointAccess {
  static Result<Endpoint, TransportError> server_with(const boost::asio::any_io_executor& ex, const SocketAddr& bind,
                                                      std::shared_ptr<const detail::ServerTls> tls,
                                                      std::shared_ptr<const TransportConfig> transport);
  static Bytes certificate(const Endpoint& ep);
};

struct StreamAccess {
  // Opens a further stream on the stream's connection and sends one byte on it;
  // false when the peer grants no such stream.
  static boost::asio::awaitable<bool> open_extra_stream(const QuicStream& s, bool bidi);
};

struct ConnectionAccess {
  // The connection-level receive window granted so far; 0 for an empty handle.
  static boost::asio::awaitable<std::uint64_t> receive_window(const ConnectionHandle& h);
};

}  // namespace vantor::transport::quic
