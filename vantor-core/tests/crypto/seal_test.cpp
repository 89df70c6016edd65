/*
 * Checks that a sealed secret opens only with the key and the table, column and row it was sealed
 * under. The tests seal a value with seal_secret, or with seal_with_nonce where the bytes must
 * repeat, then look at the layout and hand the value to open_secret. The last test changes one
 * input at a time and expects the same error for each change.
 */
#include <gtest/gtest.h>

#include "crypto/seal.hpp"

namespace vantor::crypto {
namespace {

std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k;
  k.fill(fill);
  return k;
}

const Bytes SECRET = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::string_view PEER = "abcdefghijklmnopqrstuvwxyz234567";

TEST(Seal, RoundTripAndLayout) {
  const auto key = key_of(7);
  auto sealed = seal_secret(key, "peers", "discovery_secret_enc", PEER, SECRET);
  ASSERT_TRUE(sealed);
  // The 41 bytes are 1 of version, 24 of nonce and 16 of tag, so this 32-byte secret gives 73.
  ASSERT_EQ(sealed->size(), SECRET.size() + 41);
  EXPECT_EQ((*sealed)[0], 0x01);
  // The plaintext does not appear in the sealed value.
  EXPECT_EQ(std::search(sealed->begin(), sealed->end(), SECRET.begin(), SECRET.begin() + 8), sealed->end());
  auto opened = open_secret(key, "peers", "discovery_secret_enc", PEER, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->reveal().begin(), opened->reveal().end()), SECRET);

  // A fresh nonce each time; both open.
  auto again = seal_secret(key, "peers", "discovery_secret_enc", PEER, SECRET);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed);
  EXPECT_TRUE(open_secret(key, "peers", "discovery_secret_enc", PEER, *again));
}

TEST(Seal, WithFixedNonceIsDeterministic) {
  const auto key = key_of(1);
  std::array<std::uint8_t, 24> nonce;
  nonce.fill(0x42);
  auto a = seal_with_nonce(key, nonce, "relays", "access_token_enc", "7", as_bytes("token"));
  auto b = seal_with_nonce(key, nonce, "relays", "access_token_enc", "7", as_bytes("token"));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, *b);
  // The nonce is stored in clear right after the version byte, at offsets 1 to 24.
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), a->begin() + 1));
}

TEST(Seal, EmptySecret) {
  const auto key = key_of(3);
  auto sealed = seal_secret(key, "meta", "value", "x", {});
  ASSERT_TRUE(sealed);
  // With no ciphertext only version, nonce and tag remain, which is the shortest value that can
  // open.
  ASSERT_EQ(sealed->size(), 41u);
  auto opened = open_secret(key, "meta", "value", "x", *sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  // One byte short is refused before any cryptography.
  Bytes short_one(sealed->begin(), sealed->end() - 1);
  EXPECT_FALSE(open_secret(key, "meta", "value", "x", short_one));
}

TEST(Seal, AssociatedDataLayout) {
  const Bytes ad = secret_aad("relays", "access_token_enc", "7");
  std::string want(SEALING_LABEL);
  // Appended as a char, because appending the string literal "\0" would add nothing. The zero
  // bytes keep the names apart: without them "ab" with "c" and "a" with "bc" would give the same
  // associated data.
  want += '\0';
  want += "relays";
  want += '\0';
  want += "access_token_enc";
  want += '\0';
  want += "7";
  EXPECT_EQ(std::string(ad.begin(), ad.end()), want);
}

TEST(Seal, EveryTamperFailsAlike) {
  const auto key = key_of(9);
  auto sealed_r = seal_secret(key, "peers", "discovery_secret_enc", PEER, SECRET);
  ASSERT_TRUE(sealed_r);
  const Bytes sealed = *sealed_r;

  struct Case {
    const char* name;
    std::array<std::uint8_t, 32> key;
    std::string_view table, column, row;
    std::function<void(Bytes&)> change;
  };
  const auto same = [](Bytes&) {};
  // XOR with a non-zero mask is sure to change the byte. The inner lambda copies at and mask,
  // which are gone once flip returns.
  const auto flip = [](std::size_t at, std::uint8_t mask) { return [=](Bytes& b) { b[at] ^= mask; }; };
  // Ciphertext starts at 1 + 24 = 25 and the tag at 25 + 32 = 57, so tag_at + 15 is 72, the last
  // of the 73 bytes.
  const std::size_t ct_at = 25, tag_at = 25 + SECRET.size();
  const Case cases[] = {
      {"another key", key_of(10), "peers", "discovery_secret_enc", PEER, same},
      {"another row", key, "peers", "discovery_secret_enc", "bbcdefghijklmnopqrstuvwxyz234567", same},
      {"another column", key, "peers", "relay_rendezvous_key_enc", PEER, same},
      {"another table", key, "meta", "discovery_secret_enc", PEER, same},
      {"version 2", key, "peers", "discovery_secret_enc", PEER, [](Bytes& b) { b[0] = 0x02; }},
      {"nonce first byte", key, "peers", "discovery_secret_enc", PEER, flip(1, 0x01)},
      {"nonce last byte", key, "peers", "discovery_secret_enc", PEER, flip(24, 0x80)},
      {"ciphertext", key, "peers", "discovery_secret_enc", PEER, flip(ct_at + 5, 0x10)},
      {"tag first byte", key, "peers", "discovery_secret_enc", PEER, flip(tag_at, 0x01)},
      {"tag last byte", key, "peers", "discovery_secret_enc", PEER, flip(tag_at + 15, 0x40)},
      {"truncated to 40", key, "peers", "discovery_secret_enc", PEER, [](Bytes& b) { b.resize(40); }},
      {"one byte cut", key, "peers", "discovery_secret_enc", PEER, [](Bytes& b) { b.pop_back(); }},
      {"byte appended", key, "peers", "discovery_secret_enc", PEER, [](Bytes& b) { b.push_back(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh copy, so no change carries over into the next case.
    Bytes v = sealed;
    c.change(v);
    auto opened = open_secret(c.key, c.table, c.column, c.row, v);
    ASSERT_FALSE(opened);
    // A wrong key, a wrong name and a cut value all give this one error, so it does not tell the
    // caller which of them happened.
    EXPECT_EQ(opened.error(), noise::NoiseError::CipherFailed);
    EXPECT_EQ(noise::to_text(opened.error()), "decryption failed");
  }
}

}  // namespace
}  // namespace vantor::crypto
