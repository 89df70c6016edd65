// Field readers over a decoded map: a program at the front of the input picks the
// readers and keys, the rest is the message. Readers may refuse; they must never
// crash, leave a taken key behind or disturb the order of the keys they leave.
#include <cstdint>
#include <cstdlib>

#include "protocol/fields.hpp"

using namespace vantor;
using namespace vantor::protocol;
using namespace vantor::protocol::fields;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Strictly ascending, so a repeated key fails as well; a map of no entries or one passes because
// the loop starts at the second.
bool ascending(const Map& m) {
  for (std::size_t i = 1; i < m.size(); ++i)
    if (m[i - 1].key >= m[i].key) return false;
  return true;
}

bool has_key(const Map& m, std::uint64_t key) {
  for (const auto& e : m)
    if (e.key == key) return true;
  return false;
}

// Success passes whatever it holds, an empty optional included. A refusal must carry an error kind
// within the range from MissingField to UnknownEnum and have a text. The range test relies on the
// order in which the kinds are declared, so a kind added or moved there changes what passes here.
template <class R>
void expect_keyed(const R& r, std::uint64_t key) {
  if (r) return;
  const DecodeError& e = r.error();
  check(e.kind >= DecodeError::Kind::MissingField && e.kind <= DecodeError::Kind::UnknownEnum);
  check(!to_text(e).empty());
  (void)key;
}

// Picks one reader by the remainder of op: 54 % 32 is 22, so it takes a map. Renumbering the cases
// or changing the modulus gives saved inputs another meaning.
void run(Map& m, std::uint8_t op, std::uint64_t key) {
  switch (op % 32) {
    case 0: expect_keyed(take_u64(m, key), key); break;
    case 1: expect_keyed(take_opt_u64(m, key), key); break;
    case 2: expect_keyed(take_u32(m, key), key); break;
    case 3: expect_keyed(take_opt_u32(m, key), key); break;
    case 4: expect_keyed(take_u16(m, key), key); break;
    case 5: expect_keyed(take_nullable_u64(m, key), key); break;
    case 6: expect_keyed(take_bool(m, key), key); break;
    case 7: expect_keyed(take_opt_bool(m, key), key); break;
    case 8: expect_keyed(take_opt_true(m, key), key); break;
    case 9: expect_keyed(take_text(m, key), key); break;
    case 10: expect_keyed(take_opt_text(m, key), key); break;
    case 11: expect_keyed(take_text_in(m, key, 1, 64), key); break;
    case 12: expect_keyed(take_opt_text_in(m, key, 6, 6), key); break;
    case 13: expect_keyed(take_bytes(m, key), key); break;
    case 14: expect_keyed(take_id(m, key), key); break;
    case 15: expect_keyed(take_opt_id(m, key), key); break;
    case 16: expect_keyed(take_bytes32(m, key), key); break;
    case 17: expect_keyed(take_opt_bytes32(m, key), key); break;
    case 18: expect_keyed(take_enum(m, key, 0, 12), key); break;
    case 19: expect_keyed(take_opt_enum(m, key, 1, 4), key); break;
    case 20: expect_keyed(take_opt_code(m, key), key); break;
    case 21: expect_keyed(take_platform(m, key), key); break;
    case 22: {
      auto inner = take_map(m, key);
      expect_keyed(inner, key);
      if (inner) {
        check(ascending(*inner));
        cbor::wipe_entries(*inner);
      }
      break;
    }
    case 23: expect_keyed(take_opt_map(m, key), key); break;
    case 24: expect_keyed(take_u16_list(m, key), key); break;
    case 25: expect_keyed(take_opt_enum_list(m, key, 1, 3), key); break;
    case 26: expect_keyed(take_text32_list(m, key), key); break;
    case 27: expect_keyed(take_opt_text32_list(m, key), key); break;
    case 28: expect_keyed(take_bytes32_list(m, key), key); break;
    case 29: {
      auto rc = take_opt_relay_config(m, key);
      expect_keyed(rc, key);
      // Two tests before the value is used: the reader may refuse, or succeed with no config under
      // the key.
      if (rc && *rc) check((*rc)->url.starts_with("wss://") && (*rc)->token.size() >= 16);
      break;
    }
    case 30: {
      auto caps = take_opt_map(m, key);
      expect_keyed(caps, key);
      if (!caps || !*caps) break;
      MapCursor cursor(std::move(**caps), key);
      // Ends at the first refusal or when no capability is left; the count bounds the walk in any
      // case.
      for (int i = 0; i < 2000; ++i) {
        auto next = next_capability(cursor);
        if (!next || !*next) break;
      }
      break;
    }
    // Only remainder 31 lands here: the field is taken whatever its type, and a refusal is not
    // looked at.
    default: {
      auto v = take_field(m, key);
      if (v) cbor::wipe_value(*v);
      break;
    }
  }
}

}  // namespace

// Layout: [n][op key]*n [cbor message]
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t n = data[0] % 16;
  // Keeps the subtraction below from wrapping. With data[0] = 18, n is 2, so five bytes are needed
  // and the message starts at offset 5; it may be empty.
  if (size < 1 + 2 * n) return 0;
  const std::uint8_t* program = data + 1;
  ByteView message(data + 1 + 2 * n, size - 1 - 2 * n);

  auto m = decode_top_map(message, cbor::IPC_LIMITS);
  if (!m) return 0;
  // Declared after m, so it is destroyed while the map still exists, on every return from here on.
  LeftoverWipe leftover(*m);
  for (std::size_t i = 0; i < n; ++i) {
    // Keys stay within 0..23, so program bytes 22, 25 take a map under key 1. A key may come up
    // twice; the second reader then finds it gone.
    std::uint64_t key = program[2 * i + 1] % 24;
    run(*m, program[2 * i], key);
    // Holds after a refusal too: run does not report how the reader ended, and the key must be
    // gone either way.
    check(!has_key(*m, key));
    check(ascending(*m));
  }
  return 0;
}
