#pragma once
// The run-time settings as they cross the local link: the settings read (method 3)
// and change (method 4) parameters, and the settings map that answers a read and
// forms the payload of the settings event.
//
// Trust: the engine decodes parameters that a local client sent; the client decodes
// settings maps that the engine sent. Whether an id names a setting and whether a
// value suits it is the settings store's question, not the codec's.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "protocol/api_records.hpp"
#include "protocol/cbor.hpp"
#include "protocol/decode_error.hpp"

namespace vantor::protocol::api {

// Setting ids: 1 clipboard_sync, 2 max_clipboard_size, 3 show_source_device,
// 4 deliver_latest_on_reconnect, 5 incoming_dir, 6 min_free_space_margin.
using SettingId = std::uint16_t;
inline constexpr SettingId SETTING_ID_FIRST = 1;
inline constexpr SettingId SETTING_ID_LAST = 6;

// A value travels as Bool, Unsigned or Text (the incoming directory's path).
using SettingValue = std::variant<bool, std::uint64_t, std::string>;
// Where an effective value comes from; wire codes 0..2.
enum class SettingSource : std::uint8_t { Default, Stored, Fixed };

// One entry of a settings map: the effective value and its source.
struct SettingItem {
  SettingId id = 0;
  SettingValue value;
  SettingSource source = SettingSource::Default;
  bool operator==(const SettingItem&) const = default;
};
// One requested change: a new value, or none to drop the stored one.
struct SettingChange {
  SettingId id = 0;
  std::optional<SettingValue> value;
  bool operator==(const SettingChange&) const = default;
};

// The lowest IPC minor that knows the setting; nothing for an id that names none.
std::optional<Minor> setting_since(SettingId id) noexcept;

// Client: {1: [ids]} with a list, the empty map without one (every setting).
cbor::Map id_list_param(std::optional<std::span<const SettingId>> ids);
// Engine: the ids asked for, in their order; nothing when every setting is asked for.
Decoded<std::optional<std::vector<SettingId>>> decode_settings_read_params(cbor::Map params);

// Engine: {1: {id: {1: value, 2: source}}} for the listed items, the answer to a
// read and the payload of the settings event.
cbor::Map encode_settings_map(std::span<const SettingItem> items);
// Client: the inner settings map found under `key` (1 in both uses), in id order.
Decoded<std::vector<SettingItem>> decode_settings_map(cbor::Value v, std::uint64_t key);

// Client: {1: {id: value or null}}.
cbor::Map encode_settings_params(std::span<const SettingChange> changes);
// Engine: the changes in ascending id order, each id once.
Decoded<std::vector<SettingChange>> decode_settings_params(cbor::Map params);

}  // namespace vantor::protocol::api
