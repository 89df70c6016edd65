#pragma once
// The answer of the engine method clip.get (41): the last received item.
// Trust: the parameters come from a local client; only key 1 is read, and only from
// clients of minor 1 or later.
#include "clipboard/engine.hpp"
#include "errors/api_error.hpp"
#include "protocol/api_records.hpp"
#include "protocol/cbor.hpp"

namespace vantor::clipboard::engine {

// {1 content, 2 origin, 3 received_at_ms (negative as 0), 4 id from minor 1 on}, or
// the empty map without an item; E_NOT_FOUND when an id was asked for and the item
// has another id or there is none.
Result<protocol::cbor::Value, vantor::engine::api::ApiError> clip_get(ClipboardEngine& e, protocol::cbor::Map params,
                                                                     protocol::api::Minor minor);

}  // namespace vantor::clipboard::engine
