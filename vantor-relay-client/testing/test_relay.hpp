#pragma once
// A relay on loopback for tests, run on a thread of its own.
//
// By default it behaves like a relay: the WebSocket upgrade checks the access token
// (when one is required) and selects the first offered subprotocol; a connection that
// selected "vantor-relay-control.v1" is a control connection (TOKEN_SET answered with
// TOKEN_SET_ACK, or RELAY_ERROR RateLimited / LimitExceeded past the configured
// limits; DECLINE recorded); any other is a data connection (DIAL announces INCOMING
// to the listener holding the token and answers WAITING; ACCEPT joins both sides with
// CONNECTED; REGISTER_SLOT / JOIN_SLOT likewise), after which messages are passed
// between the two sides as they are. "/relay/v1/token" is the token service.
//
// Tests may replace the upgrade answer, the behaviour of WebSocket connections (a
// script) and the token service's answers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/relay_control.hpp"
#include "test_ca.hpp"
#include "util/bytes.hpp"

namespace vantor::test_relay {

using Clock = std::chrono::steady_clock;

struct UpgradeRequest {
  std::string target;
  std::optional<std::string> authorization;
  std::optional<std::string> protocol_header;  // Sec-WebSocket-Protocol as sent
  std::vector<std::string> protocols;          // the same, split at ", "
};

struct UpgradeAnswer {
  enum class Kind { accept, status, silent } kind = Kind::accept;
  unsigned status = 101;                // for Kind::status
  std::optional<std::string> protocol;  // for Kind::accept: the Sec-WebSocket-Protocol to send
};

// The server side of one WebSocket connection, for scripts. Sends are queued and go
// out in order; the receive side belongs to the script.
class Conn {
 public:
  struct Message {
    bool text = false;
    Bytes data;
  };
  virtual ~Conn() = default;
  virtual void send_binary(Bytes data) = 0;
  virtual void send_text(std::string text) = 0;
  virtual void send_ping() = 0;
  // A Close frame (without a code when none), sent after what is queued.
  virtual void close(std::optional<std::uint16_t> code) = 0;
  // Drops the TCP connection at once.
  virtual void drop() = 0;
  // The next data message; none when the connection ended. Pings are answered.
  virtual boost::asio::awaitable<std::optional<Message>> receive() = 0;
  // Reads frames without interpreting them (no pong, no close answer); reports each
  // frame's opcode until the connection ends.
  virtual boost::asio::awaitable<void> read_silently(std::function<void(std::uint8_t opcode)> on_frame) = 0;
  // Waits until the time passes (on the relay's thread).
  virtual boost::asio::awaitable<void> sleep(Clock::duration d) = 0;

  std::string protocol;  // the subprotocol this side selected
};
using Script = std::function<boost::asio::awaitable<void>(std::shared_ptr<Conn>)>;

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct HttpAnswer {
  std::string bytes;  // written exactly as given
  enum class End { close_notify, abrupt, silent } end = End::close_notify;
  static HttpAnswer with_body(unsigned status, std::string_view content_type, ByteView body);
};

struct Options {
  bool tls = true;
  // When set, the upgrade needs "Authorization: Bearer " + base64url(token), else 401.
  std::optional<Bytes> required_token;
  // TOKEN_SET messages accepted per connection before RELAY_ERROR RateLimited.
  std::size_t token_sets_before_rate_limit = SIZE_MAX;
  // A TOKEN_SET with more tokens gets RELAY_ERROR LimitExceeded.
  std::size_t max_tokens = 1024;
  // The test CA's name: clients that trust two test relays need two distinct roots.
  std::string ca_name = "vantor test root";
  // Where it listens, in the namespace of the thread that makes it. The URL names
  // 127.0.0.1 whatever this is: a relay listening on 0.0.0.0 inside another namespace
  // is reached there through a forward from 127.0.0.1, with the same certificate.
  std::string listen_address = "127.0.0.1";
};

class TestRelay {
 public:
  explicit TestRelay(Options opts = {});
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::string url() const;  // "wss://127.0.0.1:<port>" (or ws:// without TLS)
  std::uint16_t port() const;
  const TestCa& ca() const;

  void set_upgrade_policy(std::function<UpgradeAnswer(const UpgradeRequest&)> policy);
  // Every WebSocket connection accepted from now on runs the script instead of the relay.
  void set_script(Script script);
  void set_token_service(std::function<HttpAnswer(const HttpRequest&)> service);

  // What the relay has seen so far.
  std::vector<UpgradeRequest> upgrades() const;
  std::vector<std::string> upgrade_keys() const;  // each upgrade's Sec-WebSocket-Key, in turn
  std::vector<HttpRequest> token_requests() const;
  // Every TOKEN_SET received, with the time it arrived.
  std::vector<std::pair<Clock::time_point, std::vector<Bytes>>> token_sets() const;
  std::vector<protocol::relay::Decline> declines() const;
  std::size_t control_connections() const;  // accepted so far

  // On the newest control connection: send a message / close it / drop it. False when
  // there is none open.
  bool send_control(const protocol::relay::RelayMessage& m);
  bool send_control_text(std::string text);
  bool close_control(std::optional<std::uint16_t> code);

  // Polls `pred` (on the test's thread) until it holds or the time runs out.
  bool wait_until(const std::function<bool()>& pred, Clock::duration limit = std::chrono::seconds(5)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantor::test_relay
