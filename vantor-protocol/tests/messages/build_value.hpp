#pragma once
// Short builders for CBOR values in tests: M(KV{1, U(5)}, KV{2, T("x")}).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/cbor.hpp"
#include "protocol/decode_error.hpp"
#include "util/encoding.hpp"

namespace vantor::protocol::test {

using cbor::Value;

inline Value U(std::uint64_t n) { return Value::from_u64(n); }
inline Value T(std::string s) { return Value::from_text(std::move(s)); }
inline Value Tn(std::size_t n, char c = 'a') { return Value::from_text(std::string(n, c)); }
inline Value Bn(std::size_t n, std::uint8_t fill = 0xab) { return Value::from_bytes(Bytes(n, fill)); }
inline Value Bool(bool b) { return Value::from_bool(b); }
inline Value Null() { return Value::null(); }

struct KV {
  std::uint64_t key;
  Value value;
};

template <class... V>
Value A(V&&... items) {
  cbor::Array a;
  (a.push_back(std::forward<V>(items)), ...);
  return Value::from_array(std::move(a));
}
inline Value An(std::size_t n, const Value& item) {
  cbor::Array a;
  for (std::size_t i = 0; i < n; ++i) a.push_back(cbor::clone_value(item));
  return Value::from_array(std::move(a));
}
template <class... E>
Value M(E&&... entries) {
  cbor::Map m;
  (m.push_back({entries.key, std::move(entries.value)}), ...);
  return Value::from_map(std::move(m));
}

inline Bytes enc(const Value& v) { return cbor::to_bytes(v); }
inline Bytes hex(std::string_view s) { return hex_decode(s).value(); }

// The keys of a map value, in ascending order.
inline std::vector<std::uint64_t> keys_of(const Value& v) {
  std::vector<std::uint64_t> out;
  Bytes b = enc(v);  // the encoder sorts; decode back to read them in order
  auto m = cbor::decode(b, cbor::IPC_LIMITS);
  for (const cbor::Entry& e : *m->if_map()) out.push_back(e.key);
  return out;
}

// Replaces (or with no value, removes) one key of a map value whose keys ascend, as
// decoded maps do.
inline void set_key(Value& map, std::uint64_t key, std::optional<Value> v) {
  cbor::Map& m = *map.if_map();
  std::erase_if(m, [&](const cbor::Entry& e) { return e.key == key; });
  if (!v) return;
  auto at = std::find_if(m.begin(), m.end(), [&](const cbor::Entry& e) { return e.key > key; });
  m.insert(at, cbor::Entry{key, std::move(*v)});
}

}  // namespace vantor::protocol::test
