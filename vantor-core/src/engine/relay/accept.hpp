#pragma once
// What the engine does with one call a relay announced to our listener:
//
//   subprotocol "vantor.v1"? -> a permit of the accept limiter? -> data connection
//   (connect, ACCEPT, PEER_ARRIVED) -> selector byte within 15 s of the read's start
//   -> 0x02: the hub's accept task runs the handshake (the same 15 s), with the permit
//
// A refusal before the data connection is a DECLINE on the listener (2: unsupported
// protocol, 1: busy); every later failure just drops the connection. Nothing here is
// logged: the dialing device learns of it through the relay or the closed connection.
//
// Trust: the announcement and the data connection come from the relay; the bytes
// after the selector from the peer, whom the handshake authenticates.
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/net/peeked_stream.hpp"
#include "engine/relay/context.hpp"
#include "engine/relay/tables.hpp"
#include "rt/byte_stream.hpp"
#include "util/result.hpp"

namespace vantor::engine::relay {

inline constexpr std::string_view RELAYED_SUBPROTOCOL = "vantor.v1";
inline constexpr std::uint8_t SELECTOR_SESSION = 0x02;
inline constexpr std::uint8_t SELECTOR_PAIRING = 0x01;

enum class SelectorFailure : std::uint8_t { read_failed, timed_out };

struct Selected {
  std::unique_ptr<net::PeekedStream> stream;  // yields the selector again first
  std::uint8_t selector = 0;
  Clock::time_point started{};  // when the read began: the handshake's 15 s count from here
};

// The first byte within `limit` of now. End of stream and stream errors are read_failed.
boost::asio::awaitable<Result<Selected, SelectorFailure>> read_selector(std::unique_ptr<rt::ByteStream> stream,
                                                                        Clock::duration limit);
// The same, counted from a start taken earlier.
boost::asio::awaitable<Result<Selected, SelectorFailure>> read_selector_from(std::unique_ptr<rt::ByteStream> stream,
                                                                             Clock::time_point started,
                                                                             Clock::duration limit);

// One announcement, from start to hand-over; spawn it on a strand of its own.
boost::asio::awaitable<void> accept_relayed(relay_client::listener::Announcement incoming, ContextPtr ctx,
                                            ListenerShare listener);

}  // namespace vantor::engine::relay
