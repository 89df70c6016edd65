/*
 * Checks the CBOR form of a 32-byte pairing key: a byte string stored under key 1 of a map. The
 * tests pin the 36 encoded bytes, send a value through the encoder and back, and hold a table of
 * malformed payloads against the exact DecodeError each must give. Most inputs are built by hand
 * with the value helpers, so they can have shapes that encode_key_payload does not produce.
 */
#include "protocol/pairing_key.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "build_value.hpp"

namespace vantor::protocol::pairing {
namespace {

using namespace vantor::protocol::test;

// Consecutive values make each byte differ from its neighbours, so shifted or reordered bytes show
// up. With first = 7 the array runs from 7 to 38.
std::array<std::uint8_t, 32> value_of(std::uint8_t first) {
  std::array<std::uint8_t, 32> v;
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(first + i);
  return v;
}

TEST(PairingKey, EncodesTheOneEntryMap) {
  std::array<std::uint8_t, 32> zeros{};
  SecretBytes payload = encode_key_payload(zeros);
  // a1 opens a map of one entry, 01 is its key and 58 20 heads a byte string of 0x20 = 32 bytes.
  // These 4 bytes plus the 32 zeros of the key make 36.
  Bytes want = hex("a1015820");
  want.resize(36, 0);
  EXPECT_EQ(Bytes(payload.reveal().begin(), payload.reveal().end()), want);
}

TEST(PairingKey, RoundTripsAndIgnoresOtherKeys) {
  auto v = value_of(7);
  auto back = decode_key_payload(encode_key_payload(v).reveal());
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(ct_equal(back->reveal(), v));

  auto extra = decode_key_payload(enc(M(KV{1, Value::from_bytes(Bytes(v.begin(), v.end()))}, KV{2, T("x")})));
  ASSERT_TRUE(extra);
  EXPECT_TRUE(ct_equal(extra->reveal(), v));
}

TEST(PairingKey, RefusesMalformedPayloads) {
  struct Bad {
    const char* name;
    std::function<Bytes()> payload;
    DecodeError want;
  };
  const Bad bad[] = {
      {"31 bytes", [] { return enc(M(KV{1, Bn(31)})); }, DecodeError::length(1)},
      {"33 bytes", [] { return enc(M(KV{1, Bn(33)})); }, DecodeError::length(1)},
      {"text of 32 bytes", [] { return enc(M(KV{1, Tn(32)})); }, DecodeError::wrong_type(1)},
      {"empty map", [] { return enc(M()); }, DecodeError::missing_field(1)},
      {"only another key", [] { return enc(M(KV{2, Bn(32)})); }, DecodeError::missing_field(1)},
      {"an array", [] { return enc(A(Bn(32))); }, DecodeError::not_a_map()},
      {"one byte more", [] {
         // The map is complete and valid before the extra byte, so the refusal can only come from
         // the check for leftover input.
         Bytes b = enc(M(KV{1, Bn(32)}));
         b.push_back(0);
         return b;
       }, DecodeError::from_cbor(cbor::CborError::TrailingBytes)},
      {"cut short", [] {
         Bytes b = enc(M(KV{1, Bn(32)}));
         b.pop_back();
         return b;
       }, DecodeError::from_cbor(cbor::CborError::Truncated)},
      {"65 entries elsewhere", [] { return enc(M(KV{1, Bn(32)}, KV{2, An(65, U(0))})); },
       DecodeError::from_cbor(cbor::CborError::TooManyEntries)},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    Bytes in = c.payload();
    auto got = decode_key_payload(in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want) << got.error();
  }
}

}  // namespace
}  // namespace vantor::protocol::pairing
