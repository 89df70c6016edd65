#pragma once
// Typed field readers over a decoded message map. A message decoder:
//   1. decode_top_map(bytes, limits)   cbor failure -> Cbor(kind); not a map -> NotAMap
//   2. takes its fields with the readers below, in its own order; the first failure wins
//   3. checks cross-field rules (DecodeError::inconsistent)
//   4. wipes what is left (LeftoverWipe does it on every path): unknown keys are ignored.
// Every reader removes its key from the map. Rejected texts and byte strings are
// wiped before release; 16- and 32-byte fields come back as arrays and their heap
// buffers are zeroed. Strings and buffers returned on success are the caller's to wipe.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/cbor.hpp"
#include "protocol/decode_error.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::protocol::fields {

using cbor::Map;
using cbor::Value;
using Id16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;
// A field that may be absent (keep), null (clear) or a number (set):
// nullopt = absent; an engaged empty optional = null.
using NullableU64 = std::optional<std::optional<std::uint64_t>>;

template <class T>
using Read = Result<T, DecodeError>;

// Steps 1 and 2 of a message decoder: the whole input as one value that must be a map.
Read<Map> decode_top_map(ByteView input, const cbor::Limits& limits);

// Wipes whatever is left in the map when the decoder returns, on success and failure.
class LeftoverWipe {
 public:
  explicit LeftoverWipe(Map& m) noexcept : m_(m) {}
  LeftoverWipe(const LeftoverWipe&) = delete;
  LeftoverWipe& operator=(const LeftoverWipe&) = delete;
  ~LeftoverWipe() { cbor::wipe_entries(m_); }

 private:
  Map& m_;
};

// Removes the entry with this key (found by bisection) and hands over its value.
std::optional<Value> take_field(Map& m, std::uint64_t key);

// Conversions of a value already taken; the key only names the field in errors.
Read<std::string> expect_text(Value v, std::uint64_t key, std::size_t min, std::size_t max);
Read<std::string> expect_text_any(Value v, std::uint64_t key);
Read<SecretBytes> expect_secret_bytes(Value v, std::uint64_t key, std::size_t min, std::size_t max);
Read<Bytes> expect_bytes(Value v, std::uint64_t key);
Read<Bytes32> expect_bytes32(Value v, std::uint64_t key);

// Numbers and flags.
Read<std::uint64_t> take_u64(Map& m, std::uint64_t key);
Read<std::optional<std::uint64_t>> take_opt_u64(Map& m, std::uint64_t key);
Read<std::uint32_t> take_u32(Map& m, std::uint64_t key);
Read<std::optional<std::uint32_t>> take_opt_u32(Map& m, std::uint64_t key);
Read<std::uint16_t> take_u16(Map& m, std::uint64_t key);
Read<NullableU64> take_nullable_u64(Map& m, std::uint64_t key);
Read<bool> take_bool(Map& m, std::uint64_t key);
Read<std::optional<bool>> take_opt_bool(Map& m, std::uint64_t key);
// Absent reads as false; present it must be true (false is OutOfRange).
Read<bool> take_opt_true(Map& m, std::uint64_t key);

// Texts; bounds count bytes, not characters.
Read<std::string> take_text(Map& m, std::uint64_t key);
Read<std::optional<std::string>> take_opt_text(Map& m, std::uint64_t key);
Read<std::string> take_text_in(Map& m, std::uint64_t key, std::size_t min, std::size_t max);
Read<std::optional<std::string>> take_opt_text_in(Map& m, std::uint64_t key, std::size_t min, std::size_t max);

// Byte strings.
Read<Bytes> take_bytes(Map& m, std::uint64_t key);
Read<Id16> take_id(Map& m, std::uint64_t key);
Read<std::optional<Id16>> take_opt_id(Map& m, std::uint64_t key);
Read<Bytes32> take_bytes32(Map& m, std::uint64_t key);
Read<std::optional<Bytes32>> take_opt_bytes32(Map& m, std::uint64_t key);

// Enumerations: codes first_code..last_code are accepted and read as the variant
// index code - first_code (so codes starting at 1 read as code - 1).
Read<std::uint64_t> take_enum(Map& m, std::uint64_t key, std::uint64_t first_code, std::uint64_t last_code);
Read<std::optional<std::uint64_t>> take_opt_enum(Map& m, std::uint64_t key, std::uint64_t first_code,
                                                 std::uint64_t last_code);
// Codes 1..7 read as code - 1; absent and any other number read as nothing (lenient).
Read<std::optional<std::uint8_t>> take_opt_code(Map& m, std::uint64_t key);
// Platforms 1..7 are kept; any other number reads as 0, the unknown platform.
// Absent reads as nothing.
Read<std::optional<std::uint8_t>> take_platform(Map& m, std::uint64_t key);
// Codes first_code..last_code, each read as code - first_code.
Read<std::optional<std::vector<std::uint64_t>>> take_opt_enum_list(Map& m, std::uint64_t key,
                                                                    std::uint64_t first_code,
                                                                    std::uint64_t last_code);

// Containers.
Read<Map> take_map(Map& m, std::uint64_t key);
Read<std::optional<Map>> take_opt_map(Map& m, std::uint64_t key);
Read<std::vector<std::uint16_t>> take_u16_list(Map& m, std::uint64_t key);
Read<std::vector<std::string>> take_text32_list(Map& m, std::uint64_t key);
Read<std::optional<std::vector<std::string>>> take_opt_text32_list(Map& m, std::uint64_t key);
Read<std::vector<Bytes32>> take_bytes32_list(Map& m, std::uint64_t key);

// A relay a peer may use: {1: "wss://..." (1..255 bytes), 2: token (16..64 bytes)}.
struct RelayConfig {
  std::string url;
  SecretBytes token;
};
Read<std::optional<RelayConfig>> take_opt_relay_config(Map& m, std::uint64_t key);
// The encoding twin of take_opt_relay_config (copies both).
Value relay_config_value(std::string_view url, ByteView token);

// Nested records: the value under the key goes to decode(Value, key), which returns
// a Read<T> and checks the value's type itself.
template <class Decode>
auto take_record(Map& m, std::uint64_t key, Decode&& decode) -> std::invoke_result_t<Decode, Value, std::uint64_t> {
  auto v = take_field(m, key);
  if (!v) return unexpected(DecodeError::missing_field(key));
  return std::forward<Decode>(decode)(std::move(*v), key);
}
template <class Decode>
auto take_opt_record(Map& m, std::uint64_t key, Decode&& decode)
    -> Read<std::optional<typename std::invoke_result_t<Decode, Value, std::uint64_t>::value_type>> {
  auto v = take_field(m, key);
  if (!v) return std::nullopt;
  auto r = std::forward<Decode>(decode)(std::move(*v), key);
  if (!r) return unexpected(std::move(r).error());
  return std::optional(std::move(*r));
}

// Converts the items of one list field one at a time. Items not yet converted are
// wiped when the cursor goes.
struct ArrayCursor {
  ArrayCursor(cbor::Array items, std::uint64_t key) : items(std::move(items)), key(key) {}
  ArrayCursor(const ArrayCursor&) = delete;
  ArrayCursor& operator=(const ArrayCursor&) = delete;
  ~ArrayCursor();
  cbor::Array items;
  std::size_t pos = 0;
  std::uint64_t key;  // the list field's key, named in errors
};
// The next item as 32 bytes; nothing at the end. The first bad item ends the list.
Read<std::optional<Bytes32>> next_bytes32(ArrayCursor& c);

// Capability map entries: id -> [critical flag, value].
using CapabilityValue = std::variant<bool, std::uint64_t, std::string, std::vector<std::uint64_t>>;
struct Capability {
  std::uint16_t id = 0;
  bool critical = false;
  CapabilityValue value;
};
struct MapCursor {
  MapCursor(Map entries, std::uint64_t key) : entries(std::move(entries)), key(key) {}
  MapCursor(const MapCursor&) = delete;
  MapCursor& operator=(const MapCursor&) = delete;
  ~MapCursor();
  Map entries;
  std::size_t pos = 0;
  std::uint64_t key;  // the capability-map field's key, named in errors
};
// The next capability; nothing at the end.
Read<std::optional<Capability>> next_capability(MapCursor& c);

}  // namespace vantor::protocol::fields
