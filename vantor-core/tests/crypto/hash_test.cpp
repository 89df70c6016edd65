/*
 * Checks the hashes, X25519 key pairs, length prefix, derived ids and Noise prologue against fixed
 * bytes. The hash and key pair tests use published vectors; the derivation tests recompute each
 * value with blake2s or blake2s_keyed, so they prove how the pieces are put together and lean on
 * the vector tests for the hash itself. Inputs are mostly counted byte patterns, which makes a
 * shifted or dropped byte show.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto/derive.hpp"
#include "crypto/hash.hpp"
#include "crypto/x25519.hpp"
#include "noise/prologue.hpp"
#include "util/encoding.hpp"

namespace vantor::crypto {
namespace {

// Dereferences the result unchecked, so it is only for well-formed hex literals.
Bytes hex(std::string_view s) { return *hex_decode(s); }
std::string hex_of(ByteView b) { return hex_encode(b); }

// Byte i is i % modulo: counting(3) is 0, 1, 2, and with modulo 251 the byte at index 251 is 0
// again. The BLAKE3 vectors define their input with 251.
Bytes counting(std::size_t n, std::size_t modulo = 256) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % modulo);
  return b;
}

TEST(Blake2s, PublishedVectors) {
  // RFC 7693, Appendix B.
  EXPECT_EQ(hex_of(blake2s({as_bytes("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // The reference keyed known-answer tests: key 00..1f, input 00..(n-1).
  const Bytes key = counting(32);
  struct Case { std::size_t len; const char* digest; };
  const Case keyed[] = {
      {0, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
      {1, "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
  };
  for (const auto& c : keyed) {
    SCOPED_TRACE(c.len);
    // The temporary input lives until the end of this statement, long enough for the view in the
    // list. Length 0 checks that a key with no data still gives a digest.
    auto d = blake2s_keyed(key, {counting(c.len)});
    ASSERT_TRUE(d);
    EXPECT_EQ(hex_of(*d), c.digest);
  }
}

TEST(Blake2s, ListIsTheConcatenation) {
  const Bytes data = counting(200);
  const ByteView all(data);
  const Bytes key = counting(16);
  auto whole = blake2s({all});
  auto whole_keyed = blake2s_keyed(key, {all});
  ASSERT_TRUE(whole_keyed);
  // BLAKE2s works in blocks of 64 bytes, so the cuts fall just before, on and just after a block's
  // edge. 0 and 200 make one part empty.
  for (std::size_t cut : {0u, 1u, 63u, 64u, 65u, 199u, 200u}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(blake2s({all.first(cut), all.subspan(cut)}), whole);
    // The empty part in the middle must leave the digest unchanged.
    auto k = blake2s_keyed(key, {all.first(cut), ByteView(), all.subspan(cut)});
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, *whole_keyed);
  }
}

TEST(Blake2s, KeyedTakesKeysOf16To32Bytes) {
  // An empty key is an error too and does not turn into an unkeyed hash.
  for (std::size_t len : {0u, 15u, 33u, 64u}) {
    SCOPED_TRACE(len);
    auto d = blake2s_keyed(counting(len), {as_bytes("x")});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), noise::NoiseError::InvalidKeyLength);
  }
  EXPECT_TRUE(blake2s_keyed(counting(16), {as_bytes("x")}));
  EXPECT_TRUE(blake2s_keyed(counting(32), {as_bytes("x")}));
  // The key takes part: a different key, a different digest.
  EXPECT_NE(*blake2s_keyed(counting(16), {as_bytes("x")}), *blake2s_keyed(counting(17), {as_bytes("x")}));
}

TEST(Blake3, OfficialVectors) {
  std::ifstream in(std::string(VANTOR_TESTDATA_DIR) + "/blake3-test-vectors.json");
  ASSERT_TRUE(in) << "missing blake3-test-vectors.json";
  auto doc = nlohmann::json::parse(in);
  std::size_t checked = 0;
  for (const auto& c : doc.at("cases")) {
    const std::size_t len = c.at("input_len").get<std::size_t>();
    SCOPED_TRACE(len);
    // The vectors carry extended output; its first 64 hex digits are the 32 bytes of the default
    // digest.
    const std::string want = c.at("hash").get<std::string>().substr(0, 64);
    EXPECT_EQ(hex_of(blake3(counting(len, 251))), want);
    ++checked;
  }
  // An empty list of cases would otherwise pass without comparing anything.
  EXPECT_GT(checked, 10u);
}

TEST(X25519, Rfc7748KeyPairs) {
  struct Case { const char* priv; const char* pub; };
  const Case cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& c : cases) {
    SecretArray<32> priv{hex(c.priv)};
    auto kp = x25519_keypair(priv);
    ASSERT_TRUE(kp);
    EXPECT_EQ(hex_of(kp->public_key), c.pub);
    // The private key comes back as given, not clamped: clamping would turn its first byte from
    // 0x77 into 0x70.
    EXPECT_EQ(hex_of(kp->private_key.reveal()), c.priv);
  }
}

TEST(LengthPrefixed, Limits) {
  auto empty = length_prefixed({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (Bytes{0, 0}));
  // The longest input whose length fits the two-byte big-endian prefix: 65535 + 2 = 65537 bytes.
  // The third byte is already data, the first counted 0.
  auto most = length_prefixed(counting(65535));
  ASSERT_TRUE(most);
  ASSERT_EQ(most->size(), 65537u);
  EXPECT_EQ((*most)[0], 0xff);
  EXPECT_EQ((*most)[1], 0xff);
  EXPECT_EQ((*most)[2], 0x00);
  auto small = length_prefixed(as_bytes("abc"));
  EXPECT_EQ(*small, (Bytes{0, 3, 'a', 'b', 'c'}));
  auto over = length_prefixed(counting(65536));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), noise::NoiseError::TooLarge);
}

TEST(Derive, PeerIdAndFingerprintShape) {
  std::array<std::uint8_t, 32> a{}, b{};
  // The keys differ only in the last byte, so an id that ignored the end of the key would fail
  // below.
  b[31] = 1;
  const std::string id = peer_id(a), fp = fingerprint(a);
  ASSERT_EQ(id.size(), 32u);
  ASSERT_EQ(fp.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The definition: the leading bytes of the labelled BLAKE2s of the key.
  auto d = blake2s({as_bytes(PEER_ID_LABEL), ByteView(a)});
  // 20 bytes are 160 bits, at 5 bits a character the 32 characters expected above. The fingerprint
  // reaches the same length from 16 bytes at two hex digits each.
  EXPECT_EQ(id, base32_encode(ByteView(d.data(), 20)));
  auto f = blake2s({as_bytes(FINGERPRINT_LABEL), ByteView(a)});
  EXPECT_EQ(fp, hex_of(ByteView(f.data(), 16)));
  EXPECT_EQ(peer_id(a), id);
  EXPECT_NE(peer_id(b), id);
  EXPECT_NE(fingerprint(b), fp);
}

TEST(Derive, MdnsLabelRotatesByHour) {
  const Bytes secret = counting(32);
  auto now = mdns_label(secret, 490000);
  auto next = mdns_label(secret, 490001);
  ASSERT_TRUE(now);
  ASSERT_TRUE(next);
  EXPECT_EQ(now->size(), 16u);
  EXPECT_EQ(now->find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  EXPECT_NE(*now, *next);
  // Hour as 8 bytes big-endian after the label.
  const std::uint8_t hour_be[8] = {0, 0, 0, 0, 0, 0x07, 0x7a, 0x10};
  // 490000 is 0x077a10, which gives the last three bytes of the hour. The label keeps 10 bytes of
  // the digest, 80 bits or 16 base32 characters.
  auto d = blake2s_keyed(secret, {as_bytes(MDNS_LABEL), ByteView(hour_be)});
  EXPECT_EQ(*now, base32_encode(ByteView(d->data(), 10)));
  // An 8-byte secret is under the keyed hash's minimum of 16, and the refusal reaches the caller.
  EXPECT_FALSE(mdns_label(counting(8), 1));
}

TEST(Prologue, Bytes) {
  // Across the three calls only the last two bytes change: the number passed in, then 01 for XX or
  // 02 for IK.
  EXPECT_EQ(hex_of(noise::prologue(1, noise::fw::PatternKind::XX)), "56414e544f52000101");
  EXPECT_EQ(hex_of(noise::prologue(1, noise::fw::PatternKind::IK)), "56414e544f52000102");
  EXPECT_EQ(hex_of(noise::prologue(3, noise::fw::PatternKind::IK)), "56414e544f52000302");
}

}  // namespace
}  // namespace vantor::crypto
