#pragma once
// The canonical CBOR profile that every message travels in: unsigned integers,
// definite-length byte and text strings, arrays, maps with unsigned keys in
// ascending order, booleans and null. Nothing else decodes.
//
// Trust: decode() takes bytes from peers, relays and local clients; it enforces the
// profile and the caller's limits, and hostile counts never cause large reservations.
// Meaning of the fields is the message decoders' job (protocol/fields.hpp).
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::protocol::cbor {

struct Null {
  friend bool operator==(Null, Null) noexcept { return true; }
};

class Value;
struct Entry;
using Array = std::vector<Value>;
// A map's entry list. Decoded maps have strictly ascending keys; maps built by the
// program may be in any order (the encoder sorts) but must not repeat a key.
using Map = std::vector<Entry>;

// Owns all of its storage. Move-only: a copy is always explicit (clone_value), so
// buffers that may hold secrets are never duplicated by accident.
class Value {
 public:
  enum class Kind : std::uint8_t { Unsigned, Bytes, Text, Array, Map, Bool, Null };

  // Special members and factories are defined below, once Entry is complete.
  Value() noexcept;
  Value(Value&&) noexcept;
  Value& operator=(Value&&) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  static Value from_u64(std::uint64_t n);
  static Value from_bytes(Bytes b);
  // The text must be valid UTF-8; the encoder does not check.
  static Value from_text(std::string s);
  static Value from_array(Array a);
  static Value from_map(Map m);
  static Value from_bool(bool b);
  static Value null() noexcept;

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return v_.index() == 6; }

  // Like std::get_if: the payload when the value is of that kind, else nullptr.
  std::uint64_t* if_unsigned() noexcept { return std::get_if<0>(&v_); }
  const std::uint64_t* if_unsigned() const noexcept { return std::get_if<0>(&v_); }
  Bytes* if_bytes() noexcept { return std::get_if<1>(&v_); }
  const Bytes* if_bytes() const noexcept { return std::get_if<1>(&v_); }
  std::string* if_text() noexcept { return std::get_if<2>(&v_); }
  const std::string* if_text() const noexcept { return std::get_if<2>(&v_); }
  Array* if_array() noexcept { return std::get_if<3>(&v_); }
  const Array* if_array() const noexcept { return std::get_if<3>(&v_); }
  Map* if_map() noexcept { return std::get_if<4>(&v_); }
  const Map* if_map() const noexcept { return std::get_if<4>(&v_); }
  bool* if_bool() noexcept { return std::get_if<5>(&v_); }
  const bool* if_bool() const noexcept { return std::get_if<5>(&v_); }

  // Deep equality; map entries compare in stored order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  template <std::size_t I, class... A>
  explicit Value(std::in_place_index_t<I> i, A&&... a) : v_(i, std::forward<A>(a)...) {}
  std::variant<std::uint64_t, Bytes, std::string, Array, Map, bool, Null> v_;
};

struct Entry {
  std::uint64_t key = 0;
  Value value;
  friend bool operator==(const Entry& a, const Entry& b) { return a.key == b.key && a.value == b.value; }
};

inline Value::Value() noexcept : v_(std::in_place_index<6>) {}
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value Value::from_u64(std::uint64_t n) { return Value(std::in_place_index<0>, n); }
inline Value Value::from_bytes(Bytes b) { return Value(std::in_place_index<1>, std::move(b)); }
inline Value Value::from_text(std::string s) { return Value(std::in_place_index<2>, std::move(s)); }
inline Value Value::from_array(Array a) { return Value(std::in_place_index<3>, std::move(a)); }
inline Value Value::from_map(Map m) { return Value(std::in_place_index<4>, std::move(m)); }
inline Value Value::from_bool(bool b) { return Value(std::in_place_index<5>, b); }
inline Value Value::null() noexcept { return Value(); }

// For test output and debug logs of non-secret values: a compact diagnostic form.
std::ostream& operator<<(std::ostream& os, const Value& v);

inline constexpr std::uint64_t UNBOUNDED = UINT64_MAX;

// Per-use bounds of one decode: nesting of arrays and maps (the outermost container
// is level 1) and entries of any one container; then, over the whole input, the
// values decoded (containers included) and the memory the decoded tree takes: each
// value's slot, plus the contents of every non-empty string and its heap block's
// overhead, charged before the memory is taken. Without the totals, a small input of
// one-byte items decodes into a tree some 40 times its size.
struct Limits {
  std::uint64_t max_depth = 0;
  std::uint64_t max_entries = 0;
  std::uint64_t max_items = UNBOUNDED;
  std::uint64_t max_tree_bytes = UNBOUNDED;
};
// The IPC payloads that are copied in-process, where no frame limit applies.
inline constexpr Limits IPC_LIMITS{8, 1024};
// One IPC frame from the other end of a local connection. The largest honest frames
// (a page of transfer records, a long peer list, 1 MiB of clipboard text) stay well
// below both totals.
inline constexpr Limits IPC_FRAME_LIMITS{8, 1024, 32'768, 2'097'152};
// The stored list of confirmed relays (a meta value).
inline constexpr Limits CONFIRMED_RELAYS_LIMITS{8, 1024};
// Relay control messages (their decoder adds its own 64-entry bound for nested containers).
inline constexpr Limits RELAY_CONTROL_LIMITS{4, 1024};
// Session message payloads.
inline constexpr Limits SESSION_LIMITS{4, 64};
// The pairing key payload.
inline constexpr Limits PAIRING_KEY_LIMITS{4, 64};
// Relay token service bodies.
inline constexpr Limits TOKEN_SERVICE_LIMITS{4, 64};

enum class CborError : std::uint8_t {
  Truncated,
  TrailingBytes,
  NotShortest,
  Indefinite,
  ReservedInfo,
  Negative,
  Tag,
  Float,
  SimpleValue,
  MapKeyNotUnsigned,
  KeysUnsorted,
  DuplicateKey,
  InvalidUtf8,
  TooDeep,
  TooManyEntries,
  TooManyItems,
  TreeTooLarge,
};
std::string_view to_text(CborError e) noexcept;
std::ostream& operator<<(std::ostream& os, CborError e);

// Decoder state: the input, the current position (only moves forward), the limits,
// and what the values decoded so far have cost against them.
struct Decoder {
  ByteView input;
  std::size_t pos = 0;
  Limits limits;
  std::uint64_t items = 0;
  std::uint64_t tree_bytes = 0;
  std::size_t remaining() const noexcept { return input.size() - pos; }
};

// One data item that must span the whole input.
Result<Value, CborError> decode(ByteView input, const Limits& limits);
// The item at the decoder's position, nested `depth` containers deep (0 at the top).
Result<Value, CborError> decode_item(Decoder& d, std::uint64_t depth);
// The argument of a head whose initial byte (with additional information `info`,
// its low 5 bits) was already consumed.
Result<std::uint64_t, CborError> read_head(Decoder& d, std::uint8_t info);

// Appends the canonical encoding (map keys ascending). Never fails.
void encode_value(const Value& v, Bytes& out);
// Appends a shortest-form head of the major type (0..7) with the argument.
void write_head(Bytes& out, std::uint8_t major, std::uint64_t argument);
// Exact size of encode_value's output, saturating at 2^64-1.
std::uint64_t encoded_len(const Value& v) noexcept;
// The same two for a map held as its entry list: the bytes of Value::from_map(m),
// without moving the entries into a value first.
void encode_map(const Map& m, Bytes& out);
std::uint64_t encoded_len(const Map& m) noexcept;
// Size of write_head's output for the argument.
std::uint64_t head_len(std::uint64_t argument) noexcept;
Bytes to_bytes(const Value& v);
// Whether every array and map in the tree has at most n entries.
bool entries_within(const Value& v, std::uint64_t n) noexcept;

Value clone_value(const Value& v);
// Releases the tree without zeroing; leaves Null.
void drop_value(Value& v) noexcept;
// Zeroes every byte and text buffer over its whole capacity, releases the tree and
// leaves Null. Map keys, numbers and booleans are not secret and are not zeroed.
void wipe_value(Value& v) noexcept;
// wipe_value on every entry's value, then frees the list itself.
void wipe_entries(Map& entries) noexcept;

// The temporary tree an encoder builds for one outgoing message; wiped on release
// when it carries secrets.
class ScratchValue {
 public:
  ScratchValue() = default;
  ScratchValue(Value v, bool carries_secret) : value(std::move(v)), carries_secret(carries_secret) {}
  ScratchValue(ScratchValue&& o) noexcept;
  ScratchValue& operator=(ScratchValue&& o) noexcept;
  ScratchValue(const ScratchValue&) = delete;
  ScratchValue& operator=(const ScratchValue&) = delete;
  ~ScratchValue() { release(); }
  // Wipes (when flagged) or drops the value now; leaves no value.
  void release() noexcept;

  std::optional<Value> value;
  bool carries_secret = false;
};

}  // namespace vantor::protocol::cbor

namespace vantor::protocol {

// Zeroes the used bytes, empties the buffer, then zeroes the whole capacity; the
// storage stays allocated for the owner to free or reuse.
void wipe_buffer(Bytes& b) noexcept;
void wipe_buffer(std::string& s) noexcept;
// Equality without an early exit on the first differing byte; differing lengths
// answer false at once (the length is not secret).
bool ct_eq(ByteView a, ByteView b) noexcept;

}  // namespace vantor::protocol
