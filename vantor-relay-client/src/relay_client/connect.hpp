#pragma once
// Opening a relay connection and the control exchange at its start.
//
//   auto conn = co_await connect::connect(tls, target, {"vantor.v1"}, SendToken::yes);
//   co_await connect::request(conn->stream, dial);        // DIAL with the rendezvous token
//   co_await connect::expect_waiting(conn->stream);       // the relay holds the call
//   co_await connect::expect_message(conn->stream, 25s);  // the peer has arrived
//   then the stream carries the relayed session (transport::ws::WsStream).
//
// Trust: everything received comes from the relay. Nothing here retries; callers do.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/relay_control.hpp"
#include "relay_client/error.hpp"
#include "relay_client/tls.hpp"
#include "transport/ws_connection.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::relay_client {

struct RelayTarget {
  std::string url;                   // the relay's base URL as configured
  std::optional<SecretBytes> token;  // this device's access token, when one is known

  RelayTarget clone() const {
    RelayTarget t{url, std::nullopt};
    if (token) t.token = token->clone();
    return t;
  }
};

struct RelayConnection {
  transport::ws::WsConnection stream;
  std::string selected;  // the subprotocol the relay chose: always one we offered
};

enum class SendToken : std::uint8_t { no, yes };

namespace connect {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::duration OPEN_DEADLINE = std::chrono::seconds(10);
inline constexpr Clock::duration REQUEST_DEADLINE = std::chrono::seconds(10);
inline constexpr Clock::duration WAITING_DEADLINE = std::chrono::seconds(15);

// Resolves, connects, runs TLS for wss and the WebSocket upgrade, all within
// `deadline` (OPEN_DEADLINE unless a test says otherwise).
boost::asio::awaitable<Result<RelayConnection, RelayError>> connect(const RelayTls& tls, const RelayTarget& target,
                                                                    const std::vector<std::string>& protocols,
                                                                    SendToken send_token,
                                                                    Clock::duration deadline = OPEN_DEADLINE);

// Sends one control message (10 s). Timeout, or Closed when the connection refuses it.
boost::asio::awaitable<Result<void, RelayError>> request(transport::ws::WsConnection& ws,
                                                         const protocol::relay::RelayMessage& message);
// The next control message of any kind, within `limit`; pings and pongs are skipped.
boost::asio::awaitable<Result<protocol::relay::RelayMessage, RelayError>> recv_message(transport::ws::WsConnection& ws,
                                                                                       Clock::duration limit);
// Exactly one control message within 15 s, which must be WAITING: its number.
boost::asio::awaitable<Result<std::uint64_t, RelayError>> expect_waiting(transport::ws::WsConnection& ws);
// Skips any number of WAITING until the other side's arrival, all within `limit`.
boost::asio::awaitable<Result<void, RelayError>> expect_message(transport::ws::WsConnection& ws, Clock::duration limit);

}  // namespace connect
}  // namespace vantor::relay_client
