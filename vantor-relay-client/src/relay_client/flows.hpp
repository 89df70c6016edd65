#pragma once
// The data connection for a call the relay announced to our listener: open a new
// relay connection, say which announced connection we take (ACCEPT), and wait for the
// relay to join it to the dialing side (PEER_ARRIVED). Afterwards the connection is a
// plain pipe to the peer.
//
// Trust: the answer comes from the relay; any kind other than PEER_ARRIVED or an
// error answer is a protocol violation.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "relay_client/connect.hpp"

namespace vantor::relay_client::flows {

inline constexpr connect::Clock::duration ACCEPT_ANSWER_TIMEOUT = std::chrono::seconds(15);

// Open (10 s), ACCEPT (10 s), then the relay's answer within `answer_limit`.
boost::asio::awaitable<Result<RelayConnection, RelayError>> accept(
    const RelayTls& tls, const RelayTarget& target, const std::vector<std::string>& protocols,
    protocol::relay::ConnectionId connection_id, connect::Clock::duration answer_limit = ACCEPT_ANSWER_TIMEOUT);

}  // namespace vantor::relay_client::flows
