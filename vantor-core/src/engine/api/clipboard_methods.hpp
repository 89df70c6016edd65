#pragma once
// The clipboard methods (40-42): push a text as if copied here, read the last item
// received, send what the clipboard holds now. The clipboard engine does the work;
// these read the parameters, pick its operation and shape the answer.
//
// Trust: texts from clients are clipboard content and are wiped after use.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "clipboard/engine.hpp"
#include "engine/api/outcome.hpp"

namespace vantor::engine::api {

boost::asio::awaitable<Outcome> clip_push_local(clipboard::engine::EnginePtr clip, protocol::cbor::Map& params);
boost::asio::awaitable<Outcome> clip_get(clipboard::engine::EnginePtr clip, std::uint32_t negotiated,
                                         protocol::cbor::Map& params);
// `backend_failed`: the engine's condition 2 as read at the call.
boost::asio::awaitable<Outcome> clip_send_current(clipboard::engine::EnginePtr clip, bool backend_failed,
                                                  protocol::cbor::Map& params);

}  // namespace vantor::engine::api
