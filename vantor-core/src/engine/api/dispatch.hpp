#pragma once
// The one entry point through which every local client drives a running engine: a
// method number and a parameter map in, a result, no result or an ApiError out. It
// knows nothing of frames or pipes; the caller encodes the answer.
//
//   auto ctx = engine::start_helper(engine);            // once per connection
//   auto out = co_await api::dispatch(std::move(request), ctx);
//
// Trust: requests come from local clients of this user. The method number and every
// parameter are checked here and in the methods before anything is touched.
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "engine/api/outcome.hpp"
#include "engine/engine.hpp"
#include "protocol/cbor.hpp"

namespace vantor::engine::api {

struct Request {
  std::uint32_t id = 0;  // the caller's; not read here
  std::uint16_t method = 0;
  protocol::cbor::Map params;  // empty when the request carried none
};

// Unknown methods and methods above the connection's negotiated minor answer 0x8003
// without reading the parameters. Keys a method does not read are dropped unread.
boost::asio::awaitable<Outcome> dispatch(Request request, RequestContext ctx);

// What dispatch would answer, for the methods whose answer never waits on anything
// (settings.get: the settings are held in memory), worked out on the caller's thread
// with the same checks. None for every other method; its request is left untouched.
std::optional<Outcome> answer_at_once(Request& request, const RequestContext& ctx);

}  // namespace vantor::engine::api
