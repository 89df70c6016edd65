/*
 * Turns strings into one CBOR array; an empty span gives an empty array, and repeated strings
 * stay.
 */
#include "protocol/api_text_list.hpp"

namespace vantor::protocol::api {

cbor::Value encode_text_list(std::span<const std::string> texts) {
  cbor::Array items;
  items.reserve(texts.size());
  for (const std::string& t : texts) items.push_back(cbor::Value::from_text(t));
  return cbor::Value::from_array(std::move(items));
}

}  // namespace vantor::protocol::api
