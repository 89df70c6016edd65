#pragma once
// The methods about the connection, the engine as a whole and its settings: hello,
// status, device name, settings, event subscription and the daemon's stop.
#include <boost/asio/awaitable.hpp>

#include "engine/api/outcome.hpp"
#include "engine/engine.hpp"

namespace vantor::engine::api {

boost::asio::awaitable<Outcome> session_hello(const RequestContext& ctx, protocol::cbor::Map& params);
boost::asio::awaitable<Outcome> engine_status(const RequestContext& ctx);
boost::asio::awaitable<Outcome> device_set_name(const RequestContext& ctx, protocol::cbor::Map& params);
boost::asio::awaitable<Outcome> settings_get(const RequestContext& ctx, protocol::cbor::Map& params);
// settings_get's answer, worked out without waiting: the settings are held in memory.
Outcome read_settings(const RequestContext& ctx, protocol::cbor::Map& params);
boost::asio::awaitable<Outcome> settings_change(const RequestContext& ctx, protocol::cbor::Map& params);
boost::asio::awaitable<Outcome> events_subscribe(const RequestContext& ctx, protocol::cbor::Map& params);
boost::asio::awaitable<Outcome> events_unsubscribe(const RequestContext& ctx);
boost::asio::awaitable<Outcome> daemon_stop(const RequestContext& ctx);

}  // namespace vantor::engine::api
