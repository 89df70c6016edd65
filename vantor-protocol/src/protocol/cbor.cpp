/*
 * Decodes and encodes the CBOR profile and manages the value trees in between. decode sets up one
 * Decoder, and decode_item dispatches on the initial byte to the string, array and map readers;
 * the container readers call it again one level deeper. All of them share the position and the
 * running totals in that Decoder. A container abandoned half-built is zeroed before its error
 * returns. encode_value and encode_map recurse the same way, and encoded_len mirrors them, so
 * sizes and output have to change together.
 */
#include "protocol/cbor.hpp"

#include <algorithm>
#include <limits>
#include <ostream>

#include "util/unicode.hpp"

namespace vantor::protocol::cbor {

namespace {

constexpr std::uint64_t SATURATED = std::numeric_limits<std::uint64_t>::max();

// Stops at 2^64-1 instead of wrapping. The test subtracts from the maximum, which cannot
// underflow, whereas a wrapped sum would look small and slip under a limit.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > SATURATED - b ? SATURATED : a + b;
}

// Most significant byte first: the bytes 01 f4 give 1 * 256 + 244 = 500. n must not exceed 8, or
// the leading bytes are shifted out.
std::uint64_t read_be(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The heap block behind a non-empty string costs more than its contents.
constexpr std::uint64_t STRING_BLOCK_COST = 32;

// Charges values about to be decoded to the whole input's totals, before any memory
// is taken for them.
std::optional<CborError> charge(Decoder& d, std::uint64_t items, std::uint64_t bytes) noexcept {
  // The totals rise before the test and are never lowered again; a failed charge ends the whole
  // decode, so nothing reads them afterwards.
  d.items = sat_add(d.items, items);
  d.tree_bytes = sat_add(d.tree_bytes, bytes);
  if (d.items > d.limits.max_items) return CborError::TooManyItems;
  if (d.tree_bytes > d.limits.max_tree_bytes) return CborError::TreeTooLarge;
  return std::nullopt;
}

// Zeroes and frees a string or byte buffer (capacity included).
template <class Buf>
void wipe_release(Buf& b) noexcept {
  wipe(b);
  // clear() would keep the allocation. The swap hands it to a temporary that frees it at the end
  // of the statement, so the zeroing has to come first.
  Buf().swap(b);
}

// Equal neighbours pass, so a repeated key is not caught here: encode_map would write it twice and
// decode would refuse the result as DuplicateKey.
bool keys_ascending(const Map& m) noexcept {
  for (std::size_t i = 1; i < m.size(); ++i)
    if (m[i].key < m[i - 1].key) return false;
  return true;
}

Result<Value, CborError> decode_string(Decoder& d, std::uint8_t major, std::uint8_t info) {
  auto n = read_head(d, info);
  if (!n) return unexpected(n.error());
  // n may be near 2^64: comparing with what remains never overflows.
  if (*n > d.remaining()) return unexpected(CborError::Truncated);
  auto len = static_cast<std::size_t>(*n);
  // An empty string costs nothing beyond its slot, which its container or decode has already
  // charged. A 10-byte string adds 10 + 32 = 42 bytes and, for the same reason, no item.
  if (len > 0) {
    if (auto over = charge(d, 0, sat_add(len, STRING_BLOCK_COST))) return unexpected(*over);
  }
  const auto* p = d.input.data() + d.pos;
  if (major == 3) {
    // Checked in place, so refused text is never copied and needs no wiping.
    std::string_view text(reinterpret_cast<const char*>(p), len);
    if (!unicode::is_valid_utf8(text)) return unexpected(CborError::InvalidUtf8);
    d.pos += len;
    return Value::from_text(std::string(text));
  }
  d.pos += len;
  return Value::from_bytes(Bytes(p, p + len));
}

Result<Value, CborError> decode_array(Decoder& d, std::uint8_t info, std::uint64_t depth) {
  // depth counts the containers around this one. With max_depth 4, an array inside four others
  // arrives with depth 4, and 5 > 4 refuses it. This also bounds the recursion.
  if (depth + 1 > d.limits.max_depth) return unexpected(CborError::TooDeep);
  auto n = read_head(d, info);
  if (!n) return unexpected(n.error());
  if (*n > d.limits.max_entries) return unexpected(CborError::TooManyEntries);
  // Every item takes at least one byte, so a larger count cannot be met by the input and is
  // refused before anything is reserved.
  if (*n > d.remaining()) return unexpected(CborError::Truncated);
  if (auto over = charge(d, *n, *n * sizeof(Value))) return unexpected(*over);
  // The array lives inside out from the start, so one wipe_value(out) reaches all items decoded so
  // far when a later one fails.
  Value out = Value::from_array({});
  Array& items = *out.if_array();
  items.reserve(static_cast<std::size_t>(*n));
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto item = decode_item(d, depth + 1);
    if (!item) {
      wipe_value(out);
      return unexpected(item.error());
    }
    items.push_back(std::move(*item));
  }
  return out;
}

Result<Value, CborError> decode_map(Decoder& d, std::uint8_t info, std::uint64_t depth) {
  if (depth + 1 > d.limits.max_depth) return unexpected(CborError::TooDeep);
  auto n = read_head(d, info);
  if (!n) return unexpected(n.error());
  if (*n > d.limits.max_entries) return unexpected(CborError::TooManyEntries);
  // Every pair takes at least two bytes.
  if (*n > d.remaining() / 2) return unexpected(CborError::Truncated);
  // A pair counts as one item, since its key is part of the Entry slot. Strings and containers
  // inside the value charge their own contents later.
  if (auto over = charge(d, *n, *n * sizeof(Entry))) return unexpected(*over);
  Value out = Value::from_map({});
  Map& entries = *out.if_map();
  entries.reserve(static_cast<std::size_t>(*n));
  // Failures inside the loop leave through here, because entries may already hold decoded text or
  // bytes.
  auto fail = [&](CborError e) -> Result<Value, CborError> {
    wipe_value(out);
    return unexpected(e);
  };
  for (std::uint64_t i = 0; i < *n; ++i) {
    if (d.remaining() == 0) return fail(CborError::Truncated);
    std::uint8_t initial = d.input[d.pos++];
    // The top three bits are the major type and 0 means unsigned, so any byte from 0x20 up starts
    // something other than a valid key.
    if (initial >= 0x20) return fail(CborError::MapKeyNotUnsigned);
    auto key = read_head(d, initial & 0x1f);
    if (!key) return fail(key.error());
    // The list is strictly ascending so far, so comparing with its last key is enough. After keys
    // 1 and 5, another 5 is a duplicate and a 3 is unsorted.
    if (!entries.empty()) {
      if (*key == entries.back().key) return fail(CborError::DuplicateKey);
      if (*key < entries.back().key) return fail(CborError::KeysUnsorted);
    }
    auto value = decode_item(d, depth + 1);
    if (!value) return fail(value.error());
    entries.push_back(Entry{*key, std::move(*value)});
  }
  return out;
}

}  // namespace

// The variant compares the kind before the payload, so the number 1 and true differ, as do a text
// and a byte string with the same contents.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// There is no default case, which lets a compiler warn when a new error has no text. The views
// point at string literals and stay valid.
std::string_view to_text(CborError e) noexcept {
  switch (e) {
    case CborError::Truncated: return "input ends inside a data item";
    case CborError::TrailingBytes: return "bytes after the data item";
    case CborError::NotShortest: return "integer or length not in shortest form";
    case CborError::Indefinite: return "indefinite-length item";
    case CborError::ReservedInfo: return "reserved additional information value";
    case CborError::Negative: return "negative integers are not part of the profile";
    case CborError::Tag: return "tags are not allowed";
    case CborError::Float: return "floats are not allowed";
    case CborError::SimpleValue: return "undefined and unassigned simple values are not allowed";
    case CborError::MapKeyNotUnsigned: return "map key is not an unsigned integer";
    case CborError::KeysUnsorted: return "map keys not sorted ascending";
    case CborError::DuplicateKey: return "duplicate map key";
    case CborError::InvalidUtf8: return "text string is not valid UTF-8";
    case CborError::TooDeep: return "nesting too deep";
    case CborError::TooManyEntries: return "too many entries in a map or array";
    case CborError::TooManyItems: return "too many data items";
    case CborError::TreeTooLarge: return "decoded data too large";
  }
  return "unknown cbor error";
}

std::ostream& operator<<(std::ostream& os, CborError e) { return os << to_text(e); }

Result<std::uint64_t, CborError> read_head(Decoder& d, std::uint8_t info) {
  if (info < 24) return std::uint64_t{info};
  // Has to come before the width is worked out: an info of 28 or more would also index past the
  // end of floor.
  if (info >= 28) return unexpected(info == 31 ? CborError::Indefinite : CborError::ReservedInfo);
  std::size_t n = std::size_t{1} << (info - 24);  // 1, 2, 4 or 8 bytes
  if (d.remaining() < n) return unexpected(CborError::Truncated);
  std::uint64_t v = read_be(d.input.data() + d.pos, n);
  d.pos += n;
  // The smallest argument each width may carry: anything less had a shorter form.
  static constexpr std::uint64_t floor[] = {24, 0x100, 0x10000, 0x100000000ull};
  // The bytes 18 17 carry 23, which fits into the initial byte, so 23 < 24 refuses them. Each
  // number is left with a single accepted encoding.
  if (v < floor[info - 24]) return unexpected(CborError::NotShortest);
  return v;
}

Result<Value, CborError> decode_item(Decoder& d, std::uint64_t depth) {
  if (d.remaining() == 0) return unexpected(CborError::Truncated);
  std::uint8_t initial = d.input[d.pos++];
  // The byte 0x63 splits into major 3 and info 3, a text of 3 bytes. Nothing is charged here,
  // because whoever asked for the item has paid for its slot.
  auto major = static_cast<std::uint8_t>(initial >> 5);
  auto info = static_cast<std::uint8_t>(initial & 0x1f);
  switch (major) {
    case 0: {
      auto n = read_head(d, info);
      if (!n) return unexpected(n.error());
      return Value::from_u64(*n);
    }
    case 1: return unexpected(CborError::Negative);
    case 2:
    case 3: return decode_string(d, major, info);
    case 4: return decode_array(d, info, depth);
    case 5: return decode_map(d, info, depth);
    case 6: return unexpected(CborError::Tag);
    default:
      // Major type 7: the info itself is the value and no further byte is read, so the 0xf4, 0xf5
      // and 0xf6 that encode_value writes arrive as 20, 21 and 22.
      switch (info) {
        case 20: return Value::from_bool(false);
        case 21: return Value::from_bool(true);
        case 22: return Value::null();
        case 25:
        case 26:
        case 27: return unexpected(CborError::Float);
        default: return unexpected(CborError::SimpleValue);
      }
  }
}

Result<Value, CborError> decode(ByteView input, const Limits& limits) {
  Decoder d{input, 0, limits};
  // Pays for the outermost value, which has no container to do so. The input 82 01 02, the array
  // [1, 2], totals 1 + 2 = 3 items.
  if (auto over = charge(d, 1, sizeof(Value))) return unexpected(*over);
  auto v = decode_item(d, 0);
  if (!v) return v;
  // The tree is complete at this point, so refusing the input means zeroing everything that was
  // decoded.
  if (d.pos != input.size()) {
    wipe_value(*v);
    return unexpected(CborError::TrailingBytes);
  }
  return v;
}

// The thresholds must match those in write_head. 500 gives 3: the initial byte and two argument
// bytes.
std::uint64_t head_len(std::uint64_t arg) noexcept {
  if (arg < 24) return 1;
  if (arg < 0x100) return 2;
  if (arg < 0x10000) return 3;
  if (arg < 0x100000000ull) return 5;
  return 9;
}

void write_head(Bytes& out, std::uint8_t major, std::uint64_t arg) {
  auto m = static_cast<std::uint8_t>(major << 5);
  std::size_t n;
  if (arg < 24) {
    out.push_back(static_cast<std::uint8_t>(m | arg));
    return;
  } else if (arg < 0x100) {
    out.push_back(m | 24);
    n = 1;
  } else if (arg < 0x10000) {
    out.push_back(m | 25);
    n = 2;
  } else if (arg < 0x100000000ull) {
    out.push_back(m | 26);
    n = 4;
  } else {
    out.push_back(m | 27);
    n = 8;
  }
  // High byte first: major 3 with argument 500 comes out as 79 01 f4. The loop tests i before
  // lowering it, because an unsigned i never drops below 0.
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
}

void encode_value(const Value& v, Bytes& out) {
  switch (v.kind()) {
    case Value::Kind::Unsigned: write_head(out, 0, *v.if_unsigned()); return;
    case Value::Kind::Bytes: {
      const Bytes& b = *v.if_bytes();
      write_head(out, 2, b.size());
      out.insert(out.end(), b.begin(), b.end());
      return;
    }
    case Value::Kind::Text: {
      const std::string& s = *v.if_text();
      write_head(out, 3, s.size());
      out.insert(out.end(), s.begin(), s.end());
      return;
    }
    case Value::Kind::Array: {
      const Array& a = *v.if_array();
      write_head(out, 4, a.size());
      for (const Value& item : a) encode_value(item, out);
      return;
    }
    case Value::Kind::Map: encode_map(*v.if_map(), out); return;
    case Value::Kind::Bool: out.push_back(*v.if_bool() ? 0xf5 : 0xf4); return;
    case Value::Kind::Null: out.push_back(0xf6); return;
  }
}

void encode_map(const Map& m, Bytes& out) {
  write_head(out, 5, m.size());
  // Decoded maps, and most that the program builds, are in key order already.
  if (keys_ascending(m)) {
    for (const Entry& e : m) {
      write_head(out, 0, e.key);
      encode_value(e.value, out);
    }
    return;
  }
  // Sort references, not the entries: the caller's map stays as it was.
  std::vector<const Entry*> order;
  order.reserve(m.size());
  // The pointers stay valid because m is not changed until the last entry is written.
  for (const Entry& e : m) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->key < b->key; });
  for (const Entry* e : order) {
    write_head(out, 0, e->key);
    encode_value(e->value, out);
  }
}

std::uint64_t encoded_len(const Value& v) noexcept {
  switch (v.kind()) {
    case Value::Kind::Unsigned: return head_len(*v.if_unsigned());
    case Value::Kind::Bytes: return sat_add(head_len(v.if_bytes()->size()), v.if_bytes()->size());
    case Value::Kind::Text: return sat_add(head_len(v.if_text()->size()), v.if_text()->size());
    case Value::Kind::Array: {
      std::uint64_t n = head_len(v.if_array()->size());
      for (const Value& item : *v.if_array()) n = sat_add(n, encoded_len(item));
      return n;
    }
    case Value::Kind::Map: return encoded_len(*v.if_map());
    case Value::Kind::Bool:
    case Value::Kind::Null: return 1;
  }
  return 0;
}

// The order of entries does not change the sum, so unsorted maps need no sorting here. {1: true}
// gives 1 for the head, 1 for the key and 1 for the value, 3 in all.
std::uint64_t encoded_len(const Map& m) noexcept {
  std::uint64_t n = head_len(m.size());
  for (const Entry& e : m) n = sat_add(n, sat_add(head_len(e.key), encoded_len(e.value)));
  return n;
}

Bytes to_bytes(const Value& v) {
  Bytes out;
  encode_value(v, out);
  return out;
}

// The bound applies to each container separately, the outermost included, and not to their sum.
// Numbers, strings, booleans and null pass whatever n is.
bool entries_within(const Value& v, std::uint64_t n) noexcept {
  if (const Array* a = v.if_array()) {
    if (a->size() > n) return false;
    return std::all_of(a->begin(), a->end(), [n](const Value& item) { return entries_within(item, n); });
  }
  if (const Map* m = v.if_map()) {
    if (m->size() > n) return false;
    return std::all_of(m->begin(), m->end(), [n](const Entry& e) { return entries_within(e.value, n); });
  }
  return true;
}

// Copies the buffers at every level and keeps map entries in stored order. Wiping the source
// leaves the clone untouched, so a clone of a secret needs its own wipe.
Value clone_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Unsigned: return Value::from_u64(*v.if_unsigned());
    case Value::Kind::Bytes: return Value::from_bytes(*v.if_bytes());
    case Value::Kind::Text: return Value::from_text(*v.if_text());
    case Value::Kind::Array: {
      Array a;
      a.reserve(v.if_array()->size());
      for (const Value& item : *v.if_array()) a.push_back(clone_value(item));
      return Value::from_array(std::move(a));
    }
    case Value::Kind::Map: {
      Map m;
      m.reserve(v.if_map()->size());
      for (const Entry& e : *v.if_map()) m.push_back(Entry{e.key, clone_value(e.value)});
      return Value::from_map(std::move(m));
    }
    case Value::Kind::Bool: return Value::from_bool(*v.if_bool());
    case Value::Kind::Null: return Value::null();
  }
  return Value::null();
}

void drop_value(Value& v) noexcept { v = Value::null(); }

void wipe_value(Value& v) noexcept {
  if (Bytes* b = v.if_bytes()) {
    wipe_release(*b);
  } else if (std::string* s = v.if_text()) {
    wipe_release(*s);
  } else if (Array* a = v.if_array()) {
    for (Value& item : *a) wipe_value(item);
  } else if (Map* m = v.if_map()) {
    wipe_entries(*m);
  }
  // Comes last: assigning Null earlier would free the buffers with their contents still in them.
  // For an array, this step also frees the slots.
  v = Value::null();
}

void wipe_entries(Map& entries) noexcept {
  for (Entry& e : entries) wipe_value(e.value);
  Map().swap(entries);
}

ScratchValue::ScratchValue(ScratchValue&& o) noexcept
    : value(std::move(o.value)), carries_secret(o.carries_secret) {
  // Moving from an optional leaves it engaged, so the source is emptied by hand to hold no value
  // at all.
  o.value.reset();
}

ScratchValue& ScratchValue::operator=(ScratchValue&& o) noexcept {
  if (this != &o) {
    // The old tree has to go through release first, since plain assignment would free a secret one
    // without zeroing. The self-check above keeps this from destroying the very value to be moved.
    release();
    value = std::move(o.value);
    carries_secret = o.carries_secret;
    o.value.reset();
  }
  return *this;
}

// A second call finds no value and does nothing, so the destructor may follow an explicit release.
// carries_secret stays set.
void ScratchValue::release() noexcept {
  if (value && carries_secret) wipe_value(*value);
  value.reset();
}

}  // namespace vantor::protocol::cbor

namespace vantor::protocol {

// Zeroes buffers held outside a Value tree with the same wipe that wipe_release uses, but without
// giving up their storage.
void wipe_buffer(Bytes& b) noexcept { wipe(b); }
void wipe_buffer(std::string& s) noexcept { wipe(s); }
bool ct_eq(ByteView a, ByteView b) noexcept { return ct_equal(a, b); }

}  // namespace vantor::protocol
