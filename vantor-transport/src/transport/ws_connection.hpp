#pragma once
// One WebSocket client connection (over TCP, or TLS over TCP), message by message.
// Beast stays in the ws_connection*.cpp units; this header is what the relay client
// and the stream adaptor see.
//
// Received messages are read ahead by a task of the connection (a few messages at
// most), so a caller may give up waiting (deadline, cancellation) without losing one.
// Pings are answered by the connection itself and are also reported as items.
// Every operation may be called from any executor; the connection serialises them on
// its own strand. One sender and one receiver at a time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/bytes.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace vantor::transport::ws {

using Clock = std::chrono::steady_clock;

struct WsError {
  enum class Kind : std::uint8_t {
    closed,       // the connection was closed (by either side) or a send came after the close began
    io,           // the socket failed: `io` holds the error
    tls,          // the TLS layer refused (handshake, certificate, or a TLS alert later)
    http_status,  // the upgrade was answered with `status` instead of 101
    timeout,      // the caller's deadline passed
    cancelled,    // the caller's wait was cancelled
    other,        // any other WebSocket or HTTP failure: `text` says which
  };
  Kind kind = Kind::other;
  std::string text;
  IoError io;
  std::uint16_t status = 0;

  std::string display() const;
};

enum class ItemKind : std::uint8_t { text, binary, ping, pong, close, end };

struct WsItem {
  ItemKind kind = ItemKind::end;
  Bytes data;                             // text and binary payloads
  std::optional<std::uint16_t> close_code;  // close: the peer's code, when it sent one
};

class WsConnection {
 public:
  WsConnection();
  ~WsConnection();  // drops the TCP connection without a closing handshake
  WsConnection(WsConnection&&) noexcept;
  WsConnection& operator=(WsConnection&&) noexcept;
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  bool valid() const { return impl_ != nullptr; }

  // The next item, waiting at most until `deadline`. After a close, an error or the end
  // of the connection, every further call answers `end`. Errors are final: the
  // connection yields nothing more.
  boost::asio::awaitable<Result<WsItem, WsError>> next_item(std::optional<Clock::time_point> deadline = {});
  // One whole binary message, handed to the socket at once. When the deadline passes
  // first, the connection is torn down and the answer is `timeout`.
  boost::asio::awaitable<Result<void, WsError>> send_binary(ByteView message,
                                                            std::optional<Clock::time_point> deadline = {});
  // The same, taking the buffer over (wiped once sent).
  boost::asio::awaitable<Result<void, WsError>> send_binary(Bytes message,
                                                            std::optional<Clock::time_point> deadline = {});
  boost::asio::awaitable<Result<void, WsError>> send_text(std::string_view message,
                                                          std::optional<Clock::time_point> deadline = {});
  // A ping with an empty payload.
  boost::asio::awaitable<Result<void, WsError>> send_ping(std::optional<Clock::time_point> deadline = {});
  // Starts or completes the closing handshake: a Close without a status code (or the
  // given one), then waits a bounded time for the peer's Close.
  boost::asio::awaitable<Result<void, WsError>> close(std::optional<std::uint16_t> code = {});
  // Whether the peer's Close has arrived.
  bool peer_closed() const;
  // About what the TCP connection sends in 100 ms, as measured after the last send.
  std::size_t soon_bytes() const;

  struct Impl;
  explicit WsConnection(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// How to open a client connection. `host` is a name or an IP literal (no brackets);
// `host_header` is what the Host header says (the URL's authority).
struct ClientOptions {
  std::string host;
  std::uint16_t port = 0;
  std::string host_header;
  std::string target = "/";
  // None: plain TCP. Shared: the opening runs on a strand of its own and may go on
  // after a cancelled caller has let go of its configuration.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Extra request headers, set after the standard ones (replacing any of the same name).
  // Wiped once the request is written, since they may carry a token.
  std::vector<std::pair<std::string, std::string>> headers;
  Clock::time_point deadline = Clock::time_point::max();  // for resolve, connect, TLS and upgrade together
  std::size_t max_message = 65536;
};

struct Opened {
  WsConnection connection;
  std::optional<std::string> protocol;  // the response's Sec-WebSocket-Protocol value, as sent
};

// Resolves, connects (TCP_NODELAY on), runs TLS when asked and the upgrade. A name that
// yields no address fails as `other` with "could not resolve to any address".
boost::asio::awaitable<Result<Opened, WsError>> open_client(boost::asio::any_io_executor ex, ClientOptions opts);

// The upgrade and everything after it, as open_client runs them, over a stream socket
// the caller has connected already and hands over (closed on failure): the fuzz target
// holds the other end of a socketpair instead of running a server on loopback. Plain
// only; host and port are not used, the deadline covers the upgrade.
boost::asio::awaitable<Result<Opened, WsError>> open_client_on(boost::asio::any_io_executor ex, int connected_fd,
                                                               ClientOptions opts);

}  // namespace vantor::transport::ws
