#include "protocol/api_params.hpp"

#include "protocol/api_text_list.hpp"
#include "protocol/api_put.hpp"
#include "protocol/fields.hpp"

namespace vantor::protocol::api {

cbor::Map text_param(std::string_view text) {
  cbor::Map m;
  put(m, 1, cbor::Value::from_text(std::string(text)));
  return m;
}

cbor::Map text_list_param(std::optional<std::span<const std::string>> texts) {
  cbor::Map m;
  if (texts) put(m, 1, encode_text_list(*texts));
  return m;
}

Decoded<std::optional<std::vector<std::string>>> decode_clip_send_params(cbor::Map params) {
  fields::LeftoverWipe leftover(params);
  auto peers = fields::take_opt_text32_list(params, 1);
  if (!peers) return unexpected(peers.error());
  if (*peers && (*peers)->empty()) return unexpected(DecodeError::length(1));
  return std::move(*peers);
}

}  // namespace vantor::protocol::api
