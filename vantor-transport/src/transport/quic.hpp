#pragma once
// Direct transport between two devices: QUIC (TLS 1.3 inside) with exactly one
// bidirectional stream per connection.
//
//   dialing side:    connect(remote) -> QuicStream (opens the stream; the caller writes first)
//   accepting side:  configure_server(ex, bind) -> Endpoint;
//                    next_incoming(ep) -> Incoming; accept(incoming) -> QuicStream
//   engine stop:     shutdown(ep) closes every connection with code 0
//
// Trust: TLS here only encrypts the QUIC layer. The server's certificate is a throwaway
// made at every configure_server and the client accepts any certificate whose key the
// server proves it holds; who the peer is, is proven by the Noise handshake that runs
// over the stream afterwards. Nothing read from a stream has been checked by this module.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rt/byte_stream.hpp"
#include "transport/error.hpp"
#include "util/bytes.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"
#include "util/socket_addr.hpp"

namespace vantor::transport::quic {

inline constexpr std::string_view ALPN = "vantor/1";
inline constexpr std::string_view SERVER_NAME = "vantor";

// Application close codes.
inline constexpr std::uint64_t CLOSE_NORMAL = 0;
inline constexpr std::uint64_t CLOSE_SECOND_STREAM = 1;
inline constexpr std::string_view SECOND_STREAM_REASON = "one stream per connection";

inline constexpr std::uint64_t STREAM_RECEIVE_WINDOW = 16 * 1024 * 1024;
inline constexpr std::uint64_t INITIAL_RECEIVE_WINDOW = 256 * 1024;      // until a session is up
inline constexpr std::uint64_t ESTABLISHED_RECEIVE_WINDOW = 32 * 1024 * 1024;
inline constexpr std::uint64_t SEND_WINDOW = 32 * 1024 * 1024;
inline constexpr std::size_t SOCKET_BUFFER_TARGET = 4 * 1024 * 1024;

// The transport settings both sides use. Only tests change a value (the idle timeout).
struct TransportConfig {
  std::uint64_t max_concurrent_bidi_streams = 1;
  std::uint64_t max_concurrent_uni_streams = 0;
  std::uint64_t stream_receive_window = STREAM_RECEIVE_WINDOW;
  std::uint64_t receive_window = INITIAL_RECEIVE_WINDOW;
  std::uint64_t send_window = SEND_WINDOW;
  bool datagrams = false;
  std::chrono::milliseconds idle_timeout{30000};  // no keep-alive: the session layer pings
  std::chrono::milliseconds initial_rtt{333};
};
// A new shared read-only settings object with the values above.
std::shared_ptr<const TransportConfig> transport_config();

namespace detail {
struct ClientTls;
struct EndpointCore;
struct EndpointOwner;
struct Conn;
struct IncomingAttempt;
struct Access;
}  // namespace detail

// The settings of one dial: TLS 1.3 only, ALPN "vantor/1", any server certificate.
struct ClientConfig {
  std::shared_ptr<const detail::ClientTls> tls;
  std::shared_ptr<const TransportConfig> transport;
};
Result<ClientConfig, TransportError> client_config();

// A UDP socket with its QUIC connections. A handle: copies share the endpoint, and
// the socket closes when the last handle and the last stream on it are gone.
class Endpoint {
 public:
  Endpoint() = default;
  explicit operator bool() const { return owner_ != nullptr; }

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::EndpointOwner> owner_;
};

// The engine's server endpoint: a fresh self-signed ECDSA P-256 certificate for
// "vantor", bound to `bind` as given. `ex` is the runtime's executor; an empty one
// fails with Io "no async runtime found".
Result<Endpoint, TransportError> configure_server(const boost::asio::any_io_executor& ex, const SocketAddr& bind);
Result<Endpoint, TransportError> configure_server(const boost::asio::any_io_executor& ex, const SocketAddr& bind,
                                                  std::shared_ptr<const TransportConfig> transport);
// A client-only endpoint (accepts no connections) on a new UDP socket; IPv6 sockets
// also reach IPv4 peers.
Result<Endpoint, IoError> client_endpoint(const boost::asio::any_io_executor& ex, const SocketAddr& bind);
Result<SocketAddr, TransportError> local_addr(const Endpoint& ep);
// Raises the receive and send buffers of a UDP socket to SOCKET_BUFFER_TARGET where
// they are smaller; refusals are ignored.
void raise_socket_buffers(int fd);

// A connection whose stream is in use elsewhere: lets the owner raise the
// connection's receive window once a session is up on it.
class ConnectionHandle {
 public:
  ConnectionHandle() = default;
  // Raises (never lowers) the connection-level receive window to `bytes`.
  void set_receive_window(std::uint64_t bytes) const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::EndpointOwner> endpoint_;
  std::shared_ptr<detail::Conn> conn_;
};

// The one bidirectional stream of a connection. One read and one write may be
// outstanding at once. Destroying it closes the connection with code 0, after up to
// 2 s for the peer to acknowledge the bytes of a write side that was shut down.
class QuicStream final : public rt::ByteStream {
 public:
  QuicStream() = default;
  QuicStream(QuicStream&&) noexcept;
  QuicStream& operator=(QuicStream&&) noexcept;
  ~QuicStream() override;

  // Up to buf.size() received bytes; 0 means the peer finished its write side.
  boost::asio::awaitable<Result<std::size_t, IoError>> read(std::span<std::uint8_t> buf) override;
  // The same once min(want, buf.size()) bytes are there, or the end, or an error.
  boost::asio::awaitable<Result<std::size_t, IoError>> read_wanting(std::span<std::uint8_t> buf,
                                                                    std::size_t want) override;
  // Takes up to data.size() bytes (at least one) for sending.
  boost::asio::awaitable<Result<std::size_t, IoError>> write(ByteView data) override;
  // Succeeds at once: the connection sends on its own.
  boost::asio::awaitable<Result<void, IoError>> flush() override;
  // Writes wait while this much waits unsent: what the path carries in about 100 ms.
  std::size_t soon_bytes() const override;
  // Finishes the write side: the peer reads end of stream after the last byte.
  boost::asio::awaitable<Result<void, IoError>> shutdown() override;

  ConnectionHandle connection() const;
  std::optional<SocketAddr> remote_addr() const;

 private:
  friend struct detail::Access;
  void release() noexcept;
  std::shared_ptr<detail::EndpointOwner> endpoint_;
  std::shared_ptr<detail::Conn> conn_;
  bool finished_ = false;
  bool own_endpoint_ = false;  // dialed: the endpoint lives and dies with this stream
};

// A connection attempt that reached the server endpoint. Dropping it unanswered
// refuses it.
class Incoming {
 public:
  Incoming() = default;
  Incoming(Incoming&&) noexcept = default;
  Incoming& operator=(Incoming&& o) noexcept;  // refuses the attempt it held
  ~Incoming();
  // Tells the peer at once that the attempt is refused.
  void refuse();
  SocketAddr remote_addr() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::EndpointOwner> endpoint_;
  std::shared_ptr<detail::IncomingAttempt> attempt_;
};

// Dials `remote` from a new client endpoint of its own and opens the stream.
boost::asio::awaitable<Result<QuicStream, TransportError>> connect(SocketAddr remote);
boost::asio::awaitable<Result<QuicStream, TransportError>> connect(SocketAddr remote, ClientConfig config);
// Dials `remote` from the socket of `from` (the engine's listening endpoint), so that
// the peer sees the address it can dial us back at; from a new endpoint as connect()
// does when that socket cannot reach `remote` (another family, or loopback against
// not). The endpoint stays open when the stream goes.
boost::asio::awaitable<Result<QuicStream, TransportError>> connect_from(Endpoint from, SocketAddr remote);
// The next connection attempt; none once the endpoint was shut down.
boost::asio::awaitable<std::optional<Incoming>> next_incoming(Endpoint ep);
// Completes the handshake and waits for the peer's first stream (it shows when its
// first byte arrives); the peer may not open a second one.
boost::asio::awaitable<Result<QuicStream, TransportError>> accept(Incoming incoming);
// Closes every connection of the endpoint with code 0, refuses new attempts and waits
// up to 2 s for the connections to finish closing.
boost::asio::awaitable<void> shutdown(Endpoint ep);

}  // namespace vantor::transport::quic
