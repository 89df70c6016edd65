#pragma once
// Builders for CBOR values and valid session payloads, shared by the session tests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/cbor.hpp"
#include "util/bytes.hpp"

namespace vantor::protocol::session::test {

using cbor::Value;

inline Value U(std::uint64_t n) { return Value::from_u64(n); }
inline Value T(std::string s) { return Value::from_text(std::move(s)); }
inline Value Tn(std::size_t n, char c = 'a') { return Value::from_text(std::string(n, c)); }
inline Value Bn(std::size_t n, std::uint8_t fill = 0xab) { return Value::from_bytes(Bytes(n, fill)); }
inline Value Bool(bool b) { return Value::from_bool(b); }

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
template <class... E>
Value M(E&&... entries) {
  cbor::Map m;
  (m.push_back({entries.key, std::move(entries.value)}), ...);
  return Value::from_map(std::move(m));
}

Bytes hex(std::string_view s);
std::string to_hex(ByteView b);

// Replaces one key of a map value, or removes it when no value is given.
void set_key(Value& map, std::uint64_t key, std::optional<Value> v);

// A payload of the type that decodes: with every optional key, or with required keys only.
enum class Keys { all, required };
Value valid_payload(std::uint8_t type, Keys keys = Keys::all);

// The twenty types.
extern const std::uint8_t ALL_TYPES[20];

// While armed, every block given back to the heap is searched for the pattern.
class FreedPatternWatch {
 public:
  explicit FreedPatternWatch(ByteView pattern);
  ~FreedPatternWatch();
  FreedPatternWatch(const FreedPatternWatch&) = delete;
  FreedPatternWatch& operator=(const FreedPatternWatch&) = delete;
  // Whether a block holding the pattern was freed since arming.
  bool seen() const noexcept;
  void disarm() noexcept;
};

}  // namespace vantor::protocol::session::test
