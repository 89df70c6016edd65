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

// What a benchmark reads of one connection: the congestion controller's view and how
// the sending went.
struct ConnectionStats {
  std::uint64_t cwnd = 0;              // bytes
  double smoothed_rtt_ms = 0, min_rtt_ms = 0;
  double delivery_rate = 0;            // bytes per second, the controller's estimate
  std::size_t packet_size = 0;         // the path's current largest UDP payload
  std::size_t packet_room = 0;         // the largest packet the last flush could build:
                                       // MIN_PACKET while a size the socket refused cools down
  std::uint64_t refused_sends = 0;     // sends the socket refused for their size (EMSGSIZE)
  std::uint64_t send_calls = 0;        // sendmsg calls for this connection's packets
  std::uint64_t datagrams = 0;
  std::uint64_t flushes = 0;           // wake-ups that wrote packets
  std::uint64_t paced_stops = 0;       // ... that stopped at the batch cap to wait for pacing
  std::uint64_t stream_writes = 0;     // calls to QuicStream::write
  std::uint64_t partial_writes = 0;    // ... that took fewer bytes than offered
  std::uint64_t window_stops = 0;      // wake-ups that ended with stream bytes held back by the
                                       // congestion window or its pacing
  std::uint64_t flow_stops = 0;        // ... held back by the peer's flow-control credit
  std::uint64_t ssthresh = UINT64_MAX; // UINT64_MAX: none set (BBR never sets one)
};

struct ConnectionAccess {
  // The connection-level receive window granted so far; 0 for an empty handle.
  static boost::asio::awaitable<std::uint64_t> receive_window(const ConnectionHandle& h);
  static boost::asio::awaitable<ConnectionStats> stats(const ConnectionHandle& h);
};

}  // namespace vantor::transport::quic
