#pragma once
// Small parameter maps that clients build for engine API requests, and the engine's
// decoder of the clipboard send parameters (method 42). An empty map travels as a
// request without a params key.
//
// Trust: decode_clip_send_params reads what a local client sent.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/api_records.hpp"
#include "protocol/cbor.hpp"
#include "util/bytes.hpp"

namespace vantor::protocol::api {

// {1: text}, for a method whose only parameter is one text.
cbor::Map text_param(std::string_view text);
// {1: [texts]} with a list, the empty map without one.
cbor::Map text_list_param(std::optional<std::span<const std::string>> texts);

// clip.push_local (method 40): key 1 the text (any length), key 2 the peers as for
// decode_clip_send_params. The text is clipboard content: wiped when the record goes.
struct ClipPushParams {
  ClipPushParams() = default;
  ClipPushParams(ClipPushParams&&) noexcept = default;
  ClipPushParams& operator=(ClipPushParams&&) noexcept = default;
  ClipPushParams(const ClipPushParams&) = delete;
  ClipPushParams& operator=(const ClipPushParams&) = delete;
  ~ClipPushParams() { vantor::wipe(text); }
  std::string text;
  std::optional<std::vector<std::string>> peers;
};
Decoded<ClipPushParams> decode_clip_push_params(cbor::Map params);

// The peers to send the current clipboard to: nothing lets the engine choose; a
// list holds at least one peer id of exactly 32 bytes.
Decoded<std::optional<std::vector<std::string>>> decode_clip_send_params(cbor::Map params);

}  // namespace vantor::protocol::api
