/*
 * Checks the hex, base32 and base64url codecs, then the secret buffer and wipe helpers, against
 * fixed values. Each codec is run in both directions and then given text it must refuse, so that
 * by default one byte string has one accepted spelling. The base32 vectors hold their bytes as
 * hex, so that test also relies on hex_decode.
 */
#include <gtest/gtest.h>

#include "util/bytes.hpp"
#include "util/encoding.hpp"

using namespace vantor;

TEST(Hex, RoundTripsAndRefusesNonCanonical) {
  Bytes b{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(hex_encode(b), "007fabff");
  EXPECT_EQ(hex_decode("007fabff"), b);
  EXPECT_FALSE(hex_decode("007FABFF"));  // upper case only when asked for
  EXPECT_EQ(hex_decode("007FABFF", HexCase::any), b);
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

struct B32Case { const char* text; const char* hex; };
// RFC 4648 test vectors, lower case and without padding.
const B32Case b32_vectors[] = {
    {"", ""}, {"my", "66"}, {"mzxq", "666f"}, {"mzxw6", "666f6f"}, {"mzxw6yq", "666f6f62"},
    {"mzxw6ytb", "666f6f6261"}, {"mzxw6ytboi", "666f6f626172"},
};

TEST(Base32, MatchesRfcVectors) {
  for (const auto& c : b32_vectors) {
    SCOPED_TRACE(c.text);
    auto bytes = *hex_decode(c.hex);
    EXPECT_EQ(base32_encode(bytes), c.text);
    EXPECT_EQ(base32_decode(c.text), bytes);
  }
}

TEST(Base32, RefusesNonCanonicalText) {
  // Leftover bits must be zero: "my" ends in 00 after the byte 0x66, while "mz" ends in 01.
  // Lengths such as 1, 3 and 6 leave five or more spare bits, which no encoder produces.
  for (const char* bad : {"m", "mzx", "mzxw6y", "MY", "my======", "mz", "m1", "mzxw6ytbo"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base32_decode(bad));
  }
}

TEST(Base64Url, RoundTripsAndIsStrict) {
  Bytes b{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64url_encode(b), "-_-_");
  EXPECT_EQ(base64url_decode("-_-_"), b);
  EXPECT_EQ(base64url_encode(to_bytes("fo")), "Zm8");
  EXPECT_EQ(base64url_decode("Zm8"), to_bytes("fo"));
  // "Zm9" gives the same two bytes as "Zm8" but leaves the spare bits 01 instead of 00.
  for (const char* bad : {"Zm8=", "Zm9", "Z", "Zm+v", "Zm/v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64url_decode(bad));
  }
}

TEST(Secret, WipesOnMoveAndCompareIsByValue) {
  SecretBytes a(to_bytes("key material"));
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(as_text(b.reveal()), "key material");
  EXPECT_TRUE(ct_equal(b.reveal(), as_bytes("key material")));
  EXPECT_FALSE(ct_equal(b.reveal(), as_bytes("key materiaL")));
  EXPECT_FALSE(ct_equal(b.reveal(), as_bytes("key")));
  EXPECT_TRUE(ct_equal({}, {}));
}

TEST(Wipe, ZeroesWholeCapacityAndKeepsStorage) {
  Bytes b(64, 0xAA);
  // Shrinking leaves bytes 10 to 63 at 0xAA beyond the size, where a wipe of the visible ten would
  // miss them.
  b.resize(10);
  const std::uint8_t* p = b.data();
  wipe(b);
  EXPECT_TRUE(b.empty());
  ASSERT_EQ(b.data(), p);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0) << i;
}
