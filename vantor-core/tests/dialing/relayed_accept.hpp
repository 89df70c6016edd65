#pragma once
// The accepting device's relayed path, as far as these tests need it: a relay listener
// under one rendezvous token, and for its next announced call ACCEPT, the selector and
// the session accept task.
#include <boost/asio/awaitable.hpp>

#include "engine/net/peeked_stream.hpp"
#include "relay_client/connect.hpp"
#include "relay_client/listener.hpp"
#include "session/hub.hpp"
#include "transport/ws_stream.hpp"

namespace vantor::dialing_testing {

inline boost::asio::awaitable<void> accept_relayed(rt::Runtime& rt, relay_client::listener::ListenerHandle& listener,
                                                   session::hub::HubHandle hub) {
  namespace connect = relay_client::connect;
  auto announced = co_await listener.incoming.receive();
  if (!announced) co_return;
  const std::vector<std::string> offer{"vantor.v1"};
  auto conn = co_await connect::connect(listener.target->tls, listener.target->target, offer,
                                        relay_client::SendToken::yes);
  if (!conn) co_return;
  const protocol::relay::RelayMessage accept{protocol::relay::Accept{announced->connection_id}};
  if (!co_await connect::request(conn->stream, accept)) co_return;
  auto joined = co_await connect::recv_message(conn->stream, std::chrono::seconds(15));
  if (!joined || !std::holds_alternative<protocol::relay::Connected>(*joined)) co_return;
  const auto started = rt::Clock::now();
  auto ws = std::make_unique<transport::ws::WsStream>(std::move(conn->stream), transport::ws::ExpectSelector::yes,
                                                      transport::ws::SendSelector::no);
  std::uint8_t selector = 0;
  const std::span<std::uint8_t> one(&selector, 1);
  if (!co_await rt::read_exact(*ws, one)) co_return;
  session::hub::accept_task(rt, std::make_unique<engine::net::PeekedStream>(std::move(ws), selector), started,
                            nullptr, hub, {}, true);
}

}  // namespace vantor::dialing_testing
