#pragma once
#include <span>
#include <string>

#include "protocol/cbor.hpp"

namespace vantor::protocol::api {

// An Array of Text values copied from the list, in list order.
cbor::Value encode_text_list(std::span<const std::string> texts);

}  // namespace vantor::protocol::api
