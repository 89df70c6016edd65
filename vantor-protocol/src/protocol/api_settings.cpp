/*
 * Converts setting ids, values and changes between typed lists and the maps of the settings
 * requests and answers. In those maps the setting id itself is the key, so the decoders check each
 * key's range before narrowing it to SettingId. Values pass through one pair of helpers that maps
 * bool, unsigned and text to the variant and back. The decoders refuse the whole input at the
 * first bad entry, and the two that return settings or changes sort them by id.
 */
#include "protocol/api_settings.hpp"

#include <algorithm>
#include <limits>

#include "protocol/api_put.hpp"
#include "protocol/fields.hpp"

namespace vantor::protocol::api {

namespace {

using cbor::Map;
using cbor::Value;
using E = DecodeError;

// The limit of the type, not of the known settings: decoders let ids above SETTING_ID_LAST
// through, and setting_since tells which are known.
constexpr std::uint64_t SETTING_ID_MAX = std::numeric_limits<SettingId>::max();
constexpr std::uint64_t SOURCE_CODE_LAST = 2;
// Every one of the six settings has been known since minor 1.
constexpr Minor SETTINGS_SINCE = 1;

// Visits the variant with one overload per alternative, so a new alternative without an overload
// does not compile.
Value value_of(const SettingValue& v) {
  struct {
    Value operator()(bool b) const { return Value::from_bool(b); }
    Value operator()(std::uint64_t n) const { return Value::from_u64(n); }
    Value operator()(const std::string& s) const { return Value::from_text(s); }
  } to_value;
  return std::visit(to_value, v);
}

// Bool, Unsigned or Text; anything else is WrongType(key) and is wiped.
Decoded<SettingValue> setting_value_of(Value& v, std::uint64_t key) {
  if (const bool* b = v.if_bool()) return SettingValue(*b);
  if (const std::uint64_t* n = v.if_unsigned()) return SettingValue(*n);
  // Text is moved out rather than copied, so v must not be read for it afterwards.
  if (std::string* s = v.if_text()) return SettingValue(std::move(*s));
  cbor::wipe_value(v);
  return unexpected(E::wrong_type(key));
}

// A container that is not the expected kind: wiped, then WrongType(key).
Unexpected<DecodeError> refuse(Value& v, DecodeError e) {
  cbor::wipe_value(v);
  return unexpected(e);
}

// Reads one {1: value, 2: source} entry. A wrong container is reported under the setting id, but
// errors inside the entry carry the inner key 1 or 2.
Decoded<SettingItem> item_of(std::uint64_t id, Value& v) {
  Map* inner = v.if_map();
  if (!inner) return refuse(v, E::wrong_type(id));
  fields::LeftoverWipe leftover(*inner);
  auto raw = fields::take_field(*inner, 1);
  if (!raw) return unexpected(E::missing_field(1));
  auto value = setting_value_of(*raw, 1);
  if (!value) return unexpected(value.error());
  auto source = fields::take_enum(*inner, 2, 0, SOURCE_CODE_LAST);
  if (!source) return unexpected(source.error());
  return SettingItem{static_cast<SettingId>(id), std::move(*value), static_cast<SettingSource>(*source)};
}

}  // namespace

std::optional<Minor> setting_since(SettingId id) noexcept {
  if (id < SETTING_ID_FIRST || id > SETTING_ID_LAST) return std::nullopt;
  return SETTINGS_SINCE;
}

// Without a list the map stays empty; an empty list still writes key 1 with an empty array.
cbor::Map id_list_param(std::optional<std::span<const SettingId>> ids) {
  Map m;
  if (!ids) return m;
  cbor::Array items;
  items.reserve(ids->size());
  for (SettingId id : *ids) items.push_back(Value::from_u64(id));
  put(m, 1, Value::from_array(std::move(items)));
  return m;
}

Decoded<std::optional<std::vector<SettingId>>> decode_settings_read_params(cbor::Map params) {
  fields::LeftoverWipe leftover(params);
  auto v = fields::take_field(params, 1);
  if (!v) return std::optional<std::vector<SettingId>>();
  cbor::Array* items = v->if_array();
  if (!items) return refuse(*v, E::wrong_type(1));
  std::vector<SettingId> ids;
  ids.reserve(items->size());
  for (const Value& item : *items) {
    const std::uint64_t* n = item.if_unsigned();
    // One bad item refuses the list. The call wipes all of *v, the array being walked included, so
    // nothing may touch `items` or `item` after it.
    if (!n) return refuse(*v, E::wrong_type(1));
    if (*n > SETTING_ID_MAX) return refuse(*v, E::out_of_range(1));
    ids.push_back(static_cast<SettingId>(*n));
  }
  // An empty array gives an engaged optional with no ids, distinct from the nullopt of an absent
  // key.
  return std::optional(std::move(ids));
}

// Builds {1: {id: {1: value, 2: source}}}. The inner map under key 1 is the value that
// decode_settings_map expects.
cbor::Map encode_settings_map(std::span<const SettingItem> items) {
  Map settings;
  settings.reserve(items.size());
  for (const SettingItem& item : items) {
    Map entry;
    put(entry, 1, value_of(item.value));
    put(entry, 2, Value::from_u64(static_cast<std::uint64_t>(item.source)));
    put(settings, item.id, Value::from_map(std::move(entry)));
  }
  Map out;
  put(out, 1, Value::from_map(std::move(settings)));
  return out;
}

Decoded<std::vector<SettingItem>> decode_settings_map(cbor::Value v, std::uint64_t key) {
  Map* m = v.if_map();
  if (!m) return refuse(v, E::wrong_type(key));
  fields::LeftoverWipe leftover(*m);
  std::vector<SettingItem> items;
  items.reserve(m->size());
  for (cbor::Entry& e : *m) {
    // Checked before the cast in item_of, which could otherwise wrap a large key onto another
    // setting's id.
    if (e.key > SETTING_ID_MAX) return unexpected(E::out_of_range(e.key));
    auto item = item_of(e.key, e.value);
    if (!item) return unexpected(item.error());
    items.push_back(std::move(*item));
  }
  // Decoded maps already ascend; a map built in memory may not.
  std::stable_sort(items.begin(), items.end(), [](const SettingItem& a, const SettingItem& b) { return a.id < b.id; });
  return items;
}

cbor::Map encode_settings_params(std::span<const SettingChange> changes) {
  Map change_map;
  change_map.reserve(changes.size());
  // A change without a value travels as null: id 3 with nullopt becomes {1: {3: null}}, and the
  // decoder turns it back into nullopt.
  for (const SettingChange& c : changes) put(change_map, c.id, c.value ? value_of(*c.value) : Value::null());
  Map out;
  put(out, 1, Value::from_map(std::move(change_map)));
  return out;
}

Decoded<std::vector<SettingChange>> decode_settings_params(cbor::Map params) {
  fields::LeftoverWipe leftover(params);
  auto v = fields::take_field(params, 1);
  if (!v) return unexpected(E::missing_field(1));
  Map* m = v->if_map();
  if (!m) return refuse(*v, E::wrong_type(1));
  // At least one change is required, so a caller that encodes an empty span gets a map refused
  // here.
  if (m->empty()) return unexpected(E::length(1));
  // The first guard is on params; this one covers the map held by v, and ends before v does.
  fields::LeftoverWipe entries(*m);
  std::vector<SettingChange> changes;
  changes.reserve(m->size());
  for (cbor::Entry& e : *m) {
    if (e.key > SETTING_ID_MAX) return unexpected(E::out_of_range(e.key));
    SettingChange c{static_cast<SettingId>(e.key), std::nullopt};
    // Null must be handled before setting_value_of, which would refuse it as a wrong type.
    if (!e.value.is_null()) {
      auto value = setting_value_of(e.value, e.key);
      if (!value) return unexpected(value.error());
      c.value = std::move(*value);
    }
    changes.push_back(std::move(c));
  }
  // Being stable, the sort keeps entries with equal ids in map order; they are not merged or
  // refused.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const SettingChange& a, const SettingChange& b) { return a.id < b.id; });
  return changes;
}

}  // namespace vantor::protocol::api
