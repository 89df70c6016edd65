/*
 * Answers a client with the last received item as a CBOR map, or refuses when the client named an
 * id that is not the current one.
 */
#include "clipboard/clip_get.hpp"

#include "clipboard/private_copy.hpp"
#include "protocol/api_put.hpp"
#include "protocol/error_code.hpp"
#include "protocol/fields.hpp"

namespace vantor::clipboard::engine {

namespace api = vantor::engine::api;
namespace cbor = protocol::cbor;

Result<cbor::Value, api::ApiError> clip_get(ClipboardEngine& e, cbor::Map params, protocol::api::Minor minor) {
  std::optional<ItemId> wanted;
  if (minor >= 1) {
    protocol::fields::LeftoverWipe leftover(params);
    auto id = protocol::fields::take_opt_id(params, 1);
    if (!id) return unexpected(api::ApiError::invalid_params(api::PARAMS_SCHEMA_TEXT));
    wanted = *id;
  }
  auto item = current_item(e);
  // An item replaced since the client learned its id ends here, so the client never gets another
  // item's text under that id.
  if (wanted && (!item || item->id != *wanted))
    return unexpected(api::ApiError{protocol::ErrorCode(protocol::ErrorCode::NotFound).number(), std::nullopt});
  cbor::Map out;
  if (item) {
    protocol::api::put(out, 1, cbor::Value::from_text(item->content));
    protocol::api::put(out, 2, cbor::Value::from_text(item->origin));
    // A plain cast would turn -1 into 18446744073709551615.
    protocol::api::put(out, 3, cbor::Value::from_u64(item->received_at_ms < 0 ? 0 : static_cast<std::uint64_t>(item->received_at_ms)));
    // Clients of minor 0 get three keys only.
    if (minor >= 1) protocol::api::put(out, 4, cbor::Value::from_bytes(Bytes(item->id.begin(), item->id.end())));
  }
  return cbor::Value::from_map(std::move(out));
}

}  // namespace vantor::clipboard::engine
