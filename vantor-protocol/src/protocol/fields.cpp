/*
 * Reads typed fields out of decoded CBOR maps. decode_top_map turns the input into a map; the
 * take_ functions then pull one key each out of it with take_field and pass the value to an
 * expect_ conversion that checks kind and range. A failure is returned as a DecodeError carrying
 * the key, and the refused value's buffers are zeroed on the way out. Lists and capability maps
 * are walked through cursors that own their items and wipe them when destroyed. Since taking a
 * field removes it from the map, each key can be read once.
 */
#include "protocol/fields.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vantor::protocol::fields {

namespace {

using E = DecodeError;
constexpr std::uint64_t U16_MAX = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t PLATFORM_MAX = 7;
constexpr std::uint64_t CODE_MAX = 7;
// The relay limits are inclusive and count bytes, not characters.
constexpr std::size_t RELAY_URL_MAX = 255;
constexpr std::size_t RELAY_TOKEN_MIN = 16;
constexpr std::size_t RELAY_TOKEN_MAX = 64;
constexpr std::string_view RELAY_SCHEME = "wss://";

// Every refused value goes through here. Numbers, flags and nulls hold nothing to
// zero; a refused text, byte string or container has its buffers zeroed.
Unexpected<DecodeError> refuse(Value& v, DecodeError e) noexcept {
  cbor::wipe_value(v);
  return unexpected(e);
}

// Used when a later list item is refused: the vector's own destructor would free the strings
// collected so far without zeroing them.
template <class T>
void wipe_all(std::vector<T>& items) noexcept {
  for (T& s : items) wipe(s);
}

// Copies a fixed-size byte field out of its heap buffer, which is zeroed and freed
// whatever the outcome.
template <std::size_t N>
Read<std::array<std::uint8_t, N>> expect_fixed(Value v, std::uint64_t key) {
  Bytes* b = v.if_bytes();
  if (!b) return refuse(v, E::wrong_type(key));
  // The exact match keeps the memcpy inside the source buffer and makes it fill the whole array.
  // For N = 16, both 15 and 17 bytes are a length error.
  if (b->size() != N) return refuse(v, E::length(key));
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), b->data(), N);
  // b points into v, so the copy has to be finished before this line.
  cbor::wipe_value(v);
  return out;
}

// The bound is inclusive: with U16_MAX, 65535 passes and 65536 is out of range. Callers that
// narrow the result rely on this check for a lossless cast.
Read<std::uint64_t> expect_u64_max(Value v, std::uint64_t key, std::uint64_t max) {
  const std::uint64_t* n = v.if_unsigned();
  if (!n) return refuse(v, E::wrong_type(key));
  if (*n > max) return unexpected(E::out_of_range(key));
  return *n;
}

// Returns the position counted from first, not the code itself. With first 1 and last 4, code 3
// yields 2, while 0 and 5 are unknown enum values.
Read<std::uint64_t> expect_enum(Value v, std::uint64_t key, std::uint64_t first, std::uint64_t last) {
  const std::uint64_t* n = v.if_unsigned();
  if (!n) return refuse(v, E::wrong_type(key));
  if (*n < first || *n > last) return unexpected(E::unknown_enum(key));
  return *n - first;
}

// An optional field through a conversion that takes (Value, key).
template <class Convert>
auto optional_of(Map& m, std::uint64_t key, Convert&& convert)
    -> Read<std::optional<typename std::invoke_result_t<Convert, Value>::value_type>> {
  auto v = take_field(m, key);
  // Absence is a success holding an empty optional; errors come only from a field that is present
  // and refused by the conversion.
  if (!v) return std::nullopt;
  auto r = convert(std::move(*v));
  if (!r) return unexpected(r.error());
  return std::optional(std::move(*r));
}

// The counterpart of optional_of: an absent key is a missing_field error, and the conversion's own
// result or error is passed on unchanged.
template <class Convert>
auto required_of(Map& m, std::uint64_t key, Convert&& convert) -> std::invoke_result_t<Convert, Value> {
  auto v = take_field(m, key);
  if (!v) return unexpected(E::missing_field(key));
  return convert(std::move(*v));
}

// Checks only that the value is a list. The items come out unchecked, and callers move them into
// an ArrayCursor at once so that an early return still wipes them.
Read<cbor::Array> expect_array(Value v, std::uint64_t key) {
  cbor::Array* a = v.if_array();
  if (!a) return refuse(v, E::wrong_type(key));
  return std::move(*a);
}

// Each item must be a text of exactly 32 bytes. An error names the list's key, not the position of
// the bad item.
Read<std::vector<std::string>> expect_text32_list(Value v, std::uint64_t key) {
  auto items = expect_array(std::move(v), key);
  if (!items) return unexpected(items.error());
  ArrayCursor cursor(std::move(*items), key);
  std::vector<std::string> out;
  out.reserve(cursor.items.size());
  for (; cursor.pos < cursor.items.size(); ++cursor.pos) {
    auto text = expect_text(std::move(cursor.items[cursor.pos]), key, 32, 32);
    if (!text) {
      // The cursor's destructor covers the items it holds, but the strings already moved into out
      // are beyond its reach.
      wipe_all(out);
      return unexpected(text.error());
    }
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace

// Two failures are told apart: bytes that cbor::decode refuses keep their CBOR error, while a
// well-formed item of another kind, such as the single byte 0x01 for the number 1, is NotAMap.
Read<Map> decode_top_map(ByteView input, const cbor::Limits& limits) {
  auto v = cbor::decode(input, limits);
  if (!v) return unexpected(E::from_cbor(v.error()));
  Map* m = v->if_map();
  if (!m) return refuse(*v, E::not_a_map());
  return std::move(*m);
}

// The binary search needs the entries in ascending key order, and erasing one keeps that order for
// later calls. With keys 1, 3 and 7, taking 3 leaves 1 and 7; asking for 4 lands on 7, finds no
// match and leaves the map untouched.
std::optional<Value> take_field(Map& m, std::uint64_t key) {
  auto it = std::lower_bound(m.begin(), m.end(), key, [](const cbor::Entry& e, std::uint64_t k) { return e.key < k; });
  if (it == m.end() || it->key != key) return std::nullopt;
  // The value must be moved out before the erase, which destroys the entry and invalidates the
  // iterator.
  std::optional<Value> out(std::move(it->value));
  m.erase(it);
  return out;
}

// Both bounds are inclusive and compare the byte size, so a text with multi-byte characters
// reaches max with fewer characters.
Read<std::string> expect_text(Value v, std::uint64_t key, std::size_t min, std::size_t max) {
  std::string* s = v.if_text();
  if (!s) return refuse(v, E::wrong_type(key));
  if (s->size() < min || s->size() > max) return refuse(v, E::length(key));
  return std::move(*s);
}

Read<std::string> expect_text_any(Value v, std::uint64_t key) {
  std::string* s = v.if_text();
  if (!s) return refuse(v, E::wrong_type(key));
  return std::move(*s);
}

// The length is checked while the bytes still belong to v, so a refused secret is zeroed by
// refuse; an accepted one is moved into SecretBytes.
Read<SecretBytes> expect_secret_bytes(Value v, std::uint64_t key, std::size_t min, std::size_t max) {
  Bytes* b = v.if_bytes();
  if (!b) return refuse(v, E::wrong_type(key));
  if (b->size() < min || b->size() > max) return refuse(v, E::length(key));
  return SecretBytes(std::move(*b));
}

// Sets no length limit, so an empty byte string passes and a caller that needs bounds has to check
// them.
Read<Bytes> expect_bytes(Value v, std::uint64_t key) {
  Bytes* b = v.if_bytes();
  if (!b) return refuse(v, E::wrong_type(key));
  return std::move(*b);
}

Read<Bytes32> expect_bytes32(Value v, std::uint64_t key) { return expect_fixed<32>(std::move(v), key); }

// With UINT64_MAX as the bound the range test cannot fail, which leaves a missing field and a
// wrong type as the possible errors.
Read<std::uint64_t> take_u64(Map& m, std::uint64_t key) {
  return required_of(m, key, [&](Value v) { return expect_u64_max(std::move(v), key, UINT64_MAX); });
}

Read<std::optional<std::uint64_t>> take_opt_u64(Map& m, std::uint64_t key) {
  return optional_of(m, key, [&](Value v) { return expect_u64_max(std::move(v), key, UINT64_MAX); });
}

Read<std::uint32_t> take_u32(Map& m, std::uint64_t key) {
  auto n = required_of(m, key, [&](Value v) { return expect_u64_max(std::move(v), key, U32_MAX); });
  if (!n) return unexpected(n.error());
  return static_cast<std::uint32_t>(*n);
}

Read<std::optional<std::uint32_t>> take_opt_u32(Map& m, std::uint64_t key) {
  auto n = optional_of(m, key, [&](Value v) { return expect_u64_max(std::move(v), key, U32_MAX); });
  if (!n) return unexpected(n.error());
  // Two layers are unwrapped here: n is the outcome of reading, *n the optional field and **n the
  // number. An absent field has to return before the cast.
  if (!*n) return std::optional<std::uint32_t>();
  return std::optional(static_cast<std::uint32_t>(**n));
}

Read<std::uint16_t> take_u16(Map& m, std::uint64_t key) {
  auto n = required_of(m, key, [&](Value v) { return expect_u64_max(std::move(v), key, U16_MAX); });
  if (!n) return unexpected(n.error());
  return static_cast<std::uint16_t>(*n);
}

// Keeps three outcomes apart: an absent key gives the default-constructed result, an explicit null
// one built from std::in_place alone, and a number one built in place from it. Other kinds are a
// wrong type.
Read<NullableU64> take_nullable_u64(Map& m, std::uint64_t key) {
  auto v = take_field(m, key);
  if (!v) return NullableU64();
  if (v->is_null()) return NullableU64(std::in_place);
  const std::uint64_t* n = v->if_unsigned();
  if (!n) return refuse(*v, E::wrong_type(key));
  return NullableU64(std::in_place, *n);
}

Read<bool> take_bool(Map& m, std::uint64_t key) {
  auto v = take_field(m, key);
  if (!v) return unexpected(E::missing_field(key));
  const bool* b = v->if_bool();
  if (!b) return refuse(*v, E::wrong_type(key));
  return *b;
}

Read<std::optional<bool>> take_opt_bool(Map& m, std::uint64_t key) {
  auto v = take_field(m, key);
  if (!v) return std::optional<bool>();
  const bool* b = v->if_bool();
  if (!b) return refuse(*v, E::wrong_type(key));
  return std::optional(*b);
}

// Only true may be written out. An absent key means false, and an explicit false is refused as out
// of range, so each state has a single encoding.
Read<bool> take_opt_true(Map& m, std::uint64_t key) {
  auto v = take_field(m, key);
  if (!v) return false;
  const bool* b = v->if_bool();
  if (!b) return refuse(*v, E::wrong_type(key));
  if (!*b) return unexpected(E::out_of_range(key));
  return true;
}

Read<std::string> take_text(Map& m, std::uint64_t key) {
  return required_of(m, key, [&](Value v) { return expect_text_any(std::move(v), key); });
}

Read<std::optional<std::string>> take_opt_text(Map& m, std::uint64_t key) {
  return optional_of(m, key, [&](Value v) { return expect_text_any(std::move(v), key); });
}

Read<std::string> take_text_in(Map& m, std::uint64_t key, std::size_t min, std::size_t max) {
  return required_of(m, key, [&](Value v) { return expect_text(std::move(v), key, min, max); });
}

Read<std::optional<std::string>> take_opt_text_in(Map& m, std::uint64_t key, std::size_t min, std::size_t max) {
  return optional_of(m, key, [&](Value v) { return expect_text(std::move(v), key, min, max); });
}

Read<Bytes> take_bytes(Map& m, std::uint64_t key) {
  return required_of(m, key, [&](Value v) { return expect_bytes(std::move(v), key); });
}

Read<Id16> take_id(Map& m, std::uint64_t key) {
  return required_of(m, key, [&](Value v) { return expect_fixed<16>(std::move(v), key); });
}

Read<std::optional<Id16>> take_opt_id(Map& m, std::uint64_t key) {
  return optional_of(m, key, [&](Value v) { return expect_fixed<16>(std::move(v), key); });
}

Read<Bytes32> take_bytes32(Map& m, std::uint64_t key) {
  return required_of(m, key, [&](Value v) { return expect_bytes32(std::move(v), key); });
}

Read<std::optional<Bytes32>> take_opt_bytes32(Map& m, std::uint64_t key) {
  return optional_of(m, key, [&](Value v) { return expect_bytes32(std::move(v), key); });
}

Read<std::uint64_t> take_enum(Map& m, std::uint64_t key, std::uint64_t first_code, std::uint64_t last_code) {
  return required_of(m, key, [&](Value v) { return expect_enum(std::move(v), key, first_code, last_code); });
}

Read<std::optional<std::uint64_t>> take_opt_enum(Map& m, std::uint64_t key, std::uint64_t first_code,
                                                 std::uint64_t last_code) {
  return optional_of(m, key, [&](Value v) { return expect_enum(std::move(v), key, first_code, last_code); });
}

// Codes 1 to 7 come back as 0 to 6. A number outside that range, such as 0 or 8, reads as if the
// field were absent, so the caller cannot tell the two apart; a value that is not a number is
// still an error.
Read<std::optional<std::uint8_t>> take_opt_code(Map& m, std::uint64_t key) {
  auto v = take_field(m, key);
  if (!v) return std::optional<std::uint8_t>();
  const std::uint64_t* n = v->if_unsigned();
  if (!n) return refuse(*v, E::wrong_type(key));
  if (*n < 1 || *n > CODE_MAX) return std::optional<std::uint8_t>();
  return std::optional(static_cast<std::uint8_t>(*n - 1));
}

// Numbers are kept as they are, without the shift of take_opt_code, and those above 7 fall back to
// 0: 5 stays 5 and 9 becomes 0. An absent field stays an empty optional, distinct from 0.
Read<std::optional<std::uint8_t>> take_platform(Map& m, std::uint64_t key) {
  auto v = take_field(m, key);
  if (!v) return std::optional<std::uint8_t>();
  const std::uint64_t* n = v->if_unsigned();
  if (!n) return refuse(*v, E::wrong_type(key));
  return std::optional(static_cast<std::uint8_t>(*n <= PLATFORM_MAX ? *n : 0));
}

// One bad item fails the whole list. Results are zero-based as in expect_enum: with first_code 1,
// the list 1, 3 becomes 0, 2. Order and duplicates are kept, and an empty list is a present, empty
// vector rather than an absent field.
Read<std::optional<std::vector<std::uint64_t>>> take_opt_enum_list(Map& m, std::uint64_t key,
                                                                    std::uint64_t first_code,
                                                                    std::uint64_t last_code) {
  return optional_of(m, key, [&](Value v) -> Read<std::vector<std::uint64_t>> {
    auto items = expect_array(std::move(v), key);
    if (!items) return unexpected(items.error());
    ArrayCursor cursor(std::move(*items), key);
    std::vector<std::uint64_t> out;
    out.reserve(cursor.items.size());
    for (; cursor.pos < cursor.items.size(); ++cursor.pos) {
      auto code = expect_enum(std::move(cursor.items[cursor.pos]), key, first_code, last_code);
      if (!code) return unexpected(code.error());
      out.push_back(*code);
    }
    return out;
  });
}

// Hands over the inner map without looking at its entries; the caller reads those with the same
// take_ functions, whose errors then carry the inner keys.
Read<Map> take_map(Map& m, std::uint64_t key) {
  auto v = take_field(m, key);
  if (!v) return unexpected(E::missing_field(key));
  Map* inner = v->if_map();
  if (!inner) return refuse(*v, E::wrong_type(key));
  return std::move(*inner);
}

Read<std::optional<Map>> take_opt_map(Map& m, std::uint64_t key) {
  auto v = take_field(m, key);
  if (!v) return std::optional<Map>();
  Map* inner = v->if_map();
  if (!inner) return refuse(*v, E::wrong_type(key));
  return std::optional(std::move(*inner));
}

// An empty list is accepted, and order and repeats are kept. A single item above 65535 refuses the
// whole list under the list's key.
Read<std::vector<std::uint16_t>> take_u16_list(Map& m, std::uint64_t key) {
  return required_of(m, key, [&](Value v) -> Read<std::vector<std::uint16_t>> {
    auto items = expect_array(std::move(v), key);
    if (!items) return unexpected(items.error());
    ArrayCursor cursor(std::move(*items), key);
    std::vector<std::uint16_t> out;
    out.reserve(cursor.items.size());
    for (; cursor.pos < cursor.items.size(); ++cursor.pos) {
      auto n = expect_u64_max(std::move(cursor.items[cursor.pos]), key, U16_MAX);
      if (!n) return unexpected(n.error());
      out.push_back(static_cast<std::uint16_t>(*n));
    }
    return out;
  });
}

Read<std::vector<std::string>> take_text32_list(Map& m, std::uint64_t key) {
  return required_of(m, key, [&](Value v) { return expect_text32_list(std::move(v), key); });
}

Read<std::optional<std::vector<std::string>>> take_opt_text32_list(Map& m, std::uint64_t key) {
  return optional_of(m, key, [&](Value v) { return expect_text32_list(std::move(v), key); });
}

Read<std::vector<Bytes32>> take_bytes32_list(Map& m, std::uint64_t key) {
  return required_of(m, key, [&](Value v) -> Read<std::vector<Bytes32>> {
    auto items = expect_array(std::move(v), key);
    if (!items) return unexpected(items.error());
    ArrayCursor cursor(std::move(*items), key);
    std::vector<Bytes32> out;
    // Room for the full count means push_back does not reallocate, which would leave copies of
    // earlier arrays behind in a freed buffer.
    out.reserve(cursor.items.size());
    for (;;) {
      auto next = next_bytes32(cursor);
      if (!next) {
        // Iterates by reference so that the stored arrays are zeroed, not copies of them.
        for (Bytes32& b : out) wipe(b);
        return unexpected(next.error());
      }
      // An empty optional marks the end of the list, unlike the error handled above.
      if (!*next) return out;
      out.push_back(**next);
    }
  });
}

// Reads a nested map with the URL under key 1 and the token under key 2. A value that is not a map
// is reported under the outer key, problems inside under 1 or 2. Other nested keys are not
// checked.
Read<std::optional<RelayConfig>> take_opt_relay_config(Map& m, std::uint64_t key) {
  auto v = take_field(m, key);
  if (!v) return std::optional<RelayConfig>();
  Map* inner = v->if_map();
  if (!inner) return refuse(*v, E::wrong_type(key));
  Map nested = std::move(*inner);
  // Declared after nested, so it is destroyed first, while the map still exists.
  LeftoverWipe leftover(nested);

  auto url = take_text_in(nested, 1, 1, RELAY_URL_MAX);
  if (!url) return unexpected(url.error());
  // Only TLS relays: the scheme is matched byte for byte, lower case.
  if (!url->starts_with(RELAY_SCHEME)) {
    // The URL has left the map by now and is a plain string, so this and the later failure paths
    // each have to wipe it themselves.
    wipe(*url);
    return unexpected(E::out_of_range(1));
  }
  auto token = take_field(nested, 2);
  if (!token) {
    wipe(*url);
    return unexpected(E::missing_field(2));
  }
  auto secret = expect_secret_bytes(std::move(*token), 2, RELAY_TOKEN_MIN, RELAY_TOKEN_MAX);
  if (!secret) {
    wipe(*url);
    return unexpected(secret.error());
  }
  return std::optional(RelayConfig{std::move(*url), std::move(*secret)});
}

// Builds the map that take_opt_relay_config reads. Entries are pushed in ascending key order,
// which the search in take_field depends on. Neither the scheme nor the lengths are checked here,
// so a URL over 255 bytes or a token outside 16 to 64 bytes would be refused by that reader.
Value relay_config_value(std::string_view url, ByteView token) {
  Map m;
  m.push_back({1, Value::from_text(std::string(url))});
  m.push_back({2, Value::from_bytes(Bytes(token.begin(), token.end()))});
  return Value::from_map(std::move(m));
}

// Runs on success and on early returns alike, and goes over the items already read as well as
// those still waiting.
ArrayCursor::~ArrayCursor() {
  for (Value& v : items) cbor::wipe_value(v);
}

MapCursor::~MapCursor() { cbor::wipe_entries(entries); }

// Moves pos forward before the outcome is known. After a failure pos stands at the end, so another
// call would report a finished list instead of the error; callers must stop at the first one.
Read<std::optional<Bytes32>> next_bytes32(ArrayCursor& c) {
  if (c.pos >= c.items.size()) return std::optional<Bytes32>();
  auto b = expect_bytes32(std::move(c.items[c.pos++]), c.key);
  if (!b) {
    // One bad item ends the whole list: the rest goes now.
    for (; c.pos < c.items.size(); ++c.pos) cbor::wipe_value(c.items[c.pos]);
    return unexpected(b.error());
  }
  return std::optional(*b);
}

// Reads one entry whose key is the capability id and whose value is a pair of critical flag and
// setting: 5: [true, 300] gives id 5, critical, value 300. Errors carry the key of the enclosing
// field, not the id. A refused entry does not wipe the remaining ones; they wait for the cursor's
// destructor.
Read<std::optional<Capability>> next_capability(MapCursor& c) {
  if (c.pos >= c.entries.size()) return std::optional<Capability>();
  cbor::Entry& e = c.entries[c.pos++];
  Value v = std::move(e.value);
  // Has to precede the cast to 16 bits below, which would turn id 65536 into 0.
  if (e.key > U16_MAX) return refuse(v, E::out_of_range(c.key));
  cbor::Array* pair = v.if_array();
  if (!pair) return refuse(v, E::wrong_type(c.key));
  // Exactly two items, which is what makes the indexing with 0 and 1 valid.
  if (pair->size() != 2) return refuse(v, E::length(c.key));
  const bool* critical = (*pair)[0].if_bool();
  if (!critical) return refuse(v, E::wrong_type(c.key));

  Capability cap;
  cap.id = static_cast<std::uint16_t>(e.key);
  cap.critical = *critical;
  Value& item = (*pair)[1];
  if (const bool* b = item.if_bool()) {
    cap.value = *b;
  } else if (const std::uint64_t* n = item.if_unsigned()) {
    cap.value = *n;
  } else if (std::string* s = item.if_text()) {
    cap.value = std::move(*s);
  } else if (const cbor::Array* list = item.if_array()) {
    std::vector<std::uint64_t> numbers;
    numbers.reserve(list->size());
    for (const Value& x : *list) {
      const std::uint64_t* n = x.if_unsigned();
      // Refuses v, the whole pair, rather than x, so the flag and the other list items go with it.
      if (!n) return refuse(v, E::wrong_type(c.key));
      numbers.push_back(*n);
    }
    cap.value = std::move(numbers);
  } else {
    // Byte strings, maps and null end up here, as they are not accepted as a setting.
    return refuse(v, E::wrong_type(c.key));
  }
  return std::optional(std::move(cap));
}

}  // namespace vantor::protocol::fields
