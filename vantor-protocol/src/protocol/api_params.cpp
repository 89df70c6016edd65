/*
 * Builds small request parameter maps and decodes the parameters of two clipboard requests. Each
 * decoder takes its map by value and sets a LeftoverWipe on it before the first read, so the guard
 * ends before the map does on every return path. Both hand the optional peer list to one helper
 * and pass only the key that differs.
 */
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
  // A given but empty list still writes key 1; only nullopt yields the empty map.
  if (texts) put(m, 1, encode_text_list(*texts));
  return m;
}

namespace {

// A given list holds at least one peer id; absent means every peer.
Decoded<std::optional<std::vector<std::string>>> take_peer_list(cbor::Map& params, std::uint64_t key) {
  auto peers = fields::take_opt_text32_list(params, key);
  if (!peers) return unexpected(peers.error());
  // An absent key passes through as nullopt, while an empty array is a length error on `key`.
  if (*peers && (*peers)->empty()) return unexpected(DecodeError::length(key));
  return std::move(*peers);
}

}  // namespace

Decoded<ClipPushParams> decode_clip_push_params(cbor::Map params) {
  fields::LeftoverWipe leftover(params);
  ClipPushParams out;
  auto text = fields::take_text(params, 1);
  if (!text) return unexpected(text.error());
  out.text = std::move(*text);
  auto peers = take_peer_list(params, 2);
  if (!peers) return unexpected(peers.error());
  out.peers = std::move(*peers);
  return out;
}

Decoded<std::optional<std::vector<std::string>>> decode_clip_send_params(cbor::Map params) {
  fields::LeftoverWipe leftover(params);
  return take_peer_list(params, 1);
}

}  // namespace vantor::protocol::api
