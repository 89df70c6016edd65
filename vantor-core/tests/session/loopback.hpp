/*
 * Connects a client socket to a temporary listener; the dialing end is returned first, the
 * accepted end second.
 */
#pragma once
// Two ends of one real TCP connection on 127.0.0.1, as byte streams.
#include <memory>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "rt/runtime.hpp"
#include "rt/socket_stream.hpp"

namespace vantor::session::testing {

inline std::pair<std::unique_ptr<rt::ByteStream>, std::unique_ptr<rt::ByteStream>> loopback_pair(rt::Runtime& rt) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  tcp::acceptor acceptor(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(rt.executor());
  // The listen backlog completes this blocking connect before accept runs, so one thread can open
  // both ends.
  client.connect(acceptor.local_endpoint());
  auto server = rt::socket_stream(acceptor.accept());
  return {rt::socket_stream(std::move(client)), std::move(server)};
}

}  // namespace vantor::session::testing
