#pragma once
// The relay methods (70-73): list with live state, add with an entered token, remove,
// and provision with a token the relay issues. A stored change reaches the relay links
// through the refresh wake-up and, when the shared relay changed, the trusted peers
// through a SECRETS_UPDATE offer.
//
// Trust: URLs and tokens come from local clients; a token is wiped on every path.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "engine/api/outcome.hpp"
#include "engine/relay/context.hpp"

namespace vantor::engine::api {

boost::asio::awaitable<Outcome> relays_list(relay::ContextPtr relays, std::uint32_t negotiated);
boost::asio::awaitable<Outcome> relays_add(relay::ContextPtr relays, protocol::cbor::Map& params);
boost::asio::awaitable<Outcome> relays_remove(relay::ContextPtr relays, protocol::cbor::Map& params);
boost::asio::awaitable<Outcome> relay_provision(relay::ContextPtr relays, protocol::cbor::Map& params);

}  // namespace vantor::engine::api
