/*
 * Each method decodes the request's map, hands the values to the clipboard engine's operation and
 * turns its result or error into an Outcome. For a push or a send, a decoding error ends the call
 * before the engine is reached; a read passes the map on and leaves its decoding to the engine.
 */
#include "engine/api/clipboard_methods.hpp"

#include "clipboard/clip_get.hpp"
#include "clipboard/send.hpp"
#include "engine/api/methods.hpp"
#include "protocol/api_params.hpp"
#include "protocol/api_results.hpp"

namespace vantor::engine::api {

using boost::asio::awaitable;
using protocol::cbor::Map;

awaitable<Outcome> clip_push_local(clipboard::engine::EnginePtr clip, Map& params) {
  auto p = protocol::api::decode_clip_push_params(std::move(params));
  if (!p) co_return unexpected(from_decode(p.error()));
  auto sent = co_await clipboard::engine::clip_push_local(std::move(clip), std::move(p->text), std::move(p->peers));
  if (!sent) co_return unexpected(error_code_of(std::move(sent).error()));
  co_return no_result();
}

awaitable<Outcome> clip_get(clipboard::engine::EnginePtr clip, std::uint32_t negotiated, Map& params) {
  // Clients before minor 1 send no item id: their map is not read at all.
  const auto minor = record_minor(negotiated);
  // At minor 0 the entries stay in `params`, where dispatch still finds and wipes them; from minor
  // 1 on they move into the engine call.
  Map taken = minor >= 1 ? std::move(params) : Map{};
  auto item = clipboard::engine::clip_get(*clip, std::move(taken), minor);
  if (!item) co_return unexpected(std::move(item).error());
  co_return result(std::move(*item));
}

awaitable<Outcome> clip_send_current(clipboard::engine::EnginePtr clip, bool backend_failed, Map& params) {
  auto only = protocol::api::decode_clip_send_params(std::move(params));
  if (!only) co_return unexpected(from_decode(only.error()));
  auto sent = co_await clipboard::engine::clip_send_current(std::move(clip), std::move(*only), backend_failed);
  if (!sent) co_return unexpected(error_code_of(std::move(sent).error()));
  co_return result(protocol::api::encode_clip_send_result(*sent));
}

}  // namespace vantor::engine::api
