/*
 * Runs the accepting side's opening as one straight sequence of connect, ACCEPT and a single
 * answer, and hands over the open connection only if all three succeed. A failure at any step
 * returns at once, and the local conn goes out of scope with it.
 */
#include "relay_client/flows.hpp"

namespace vantor::relay_client::flows {

namespace relay = protocol::relay;

boost::asio::awaitable<Result<RelayConnection, RelayError>> accept(const RelayTls& tls, const RelayTarget& target,
                                                                   const std::vector<std::string>& protocols,
                                                                   relay::ConnectionId connection_id,
                                                                   connect::Clock::duration answer_limit) {
  auto conn = co_await connect::connect(tls, target, protocols, SendToken::yes);
  if (!conn) co_return unexpected(std::move(conn).error());
  const relay::RelayMessage accept_msg{relay::Accept{connection_id}};
  if (auto sent = co_await connect::request(conn->stream, accept_msg); !sent) co_return unexpected(std::move(sent).error());
  auto answer = co_await connect::recv_message(conn->stream, answer_limit);
  if (!answer) co_return unexpected(std::move(answer).error());
  if (std::holds_alternative<relay::Connected>(*answer)) co_return std::move(*conn);
  // The relay's own refusal keeps its code, so a caller can tell it from a protocol violation.
  if (auto* e = std::get_if<relay::RelayError>(&*answer)) co_return unexpected(RelayError::Relay(e->code));
  co_return unexpected(RelayError::Protocol("unexpected relay message"));
}

}  // namespace vantor::relay_client::flows
