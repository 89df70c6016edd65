/*
 * Checks Minisign parsing and verification, first against a JSON file of examples and then against
 * signatures that TestSigner makes. Key and signature texts are parsed first and the results go to
 * verify, so the tests can tell a parse error from a refusal by verify. The last test takes the
 * other route, verify_release, which gets the Base64 forms of both texts in one call.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "signer.hpp"
#include "update_notice/minisign.hpp"

namespace ms = brindlex::update_notice::minisign;
using brindlex::update_notice::testing::TestSigner;
using vantor::as_bytes;

TEST(Minisign, PublishedExamples) {
  std::ifstream in(VANTOR_TESTDATA_DIR "/minisign-examples.json");
  ASSERT_TRUE(in);
  const auto doc = nlohmann::json::parse(in);
  auto key = ms::parse_public_key_line(doc["public_key"].get<std::string>());
  ASSERT_TRUE(key);
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(c["algorithm"].get<std::string>());
    auto sig = ms::parse_signature(c["signature"].get<std::string>());
    ASSERT_TRUE(sig);
    const auto msg = c["message"].get<std::string>();
    auto got = ms::verify(*key, *sig, as_bytes(msg));
    EXPECT_EQ(bool(got), c["valid"].get<bool>());
    // An example marked invalid still has to parse; the refusal comes from verify.
    if (!got) {
      EXPECT_EQ(got.error(), ms::SigErrc::bad_signature);
    }
  }
}

TEST(Minisign, Base64IsStrict) {
  EXPECT_EQ(ms::base64_decode("dGVzdA=="), vantor::to_bytes("test"));
  // The third entry differs from the good text only in bits that padding discards: A is 0, B is 1,
  // and the last group uses just the top two bits of its second character, so a lax decoder would
  // read "test" from both. The split literal keeps the \xaf escape from swallowing the hex digits
  // d and A.
  for (const char* bad : {"dGVzdA", "dGVzdA=", "dGVzdB==", "dGVz\ndA==", "dGVzdA==\n", "dGV-dA==", "dGVzdA===",
                          "dGV\xaf" "dA==", "\xc3\xa9\xc3\xa9" })
    EXPECT_FALSE(ms::base64_decode(bad)) << bad;
}

// Flips one character of a Base64 line or of the comment, keeping the text decodable.
std::string flip_in_line(std::string text, int line, std::size_t at) {
  std::size_t pos = 0;
  // The text needs at least `line` newlines: npos + 1 wraps to 0, and the search would start over
  // at the first line.
  for (int i = 0; i < line; ++i) pos = text.find('\n', pos) + 1;
  char& c = text[pos + at];
  // A turns into B and everything else into A, so the character differs whatever it was.
  c = c == 'A' ? 'B' : 'A';
  return text;
}

TEST(Minisign, RefusesEveryTamperingWithItsCode) {
  TestSigner signer, other;
  const std::string file = "package bytes";
  auto key = ms::parse_public_key_file(signer.key_file());
  ASSERT_TRUE(key);
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    const std::string good = signer.sign(as_bytes(file), "timestamp:1\tversion:0.9.0", prehashed);
    std::string flipped_file = file;
    // Clears the lowest bit of the k in "package", which makes it j; the length stays the same.
    flipped_file[3] ^= 1;
    struct Case { const char* name; std::string sig; std::string file; std::string version; ms::SigErrc want; };
    const Case cases[] = {
        {"flipped file byte", good, flipped_file, "0.9.0", ms::SigErrc::bad_signature},
        {"flipped signature byte", flip_in_line(good, 1, 20), file, "0.9.0", ms::SigErrc::bad_signature},
        {"flipped trusted comment", flip_in_line(good, 2, 17 + 2), file, "0.9.0", ms::SigErrc::bad_trusted_comment},
        {"flipped global signature", flip_in_line(good, 3, 5), file, "0.9.0", ms::SigErrc::bad_trusted_comment},
        {"another key", other.sign(as_bytes(file), "version:0.9.0", prehashed), file, "0.9.0",
         ms::SigErrc::key_mismatch},
        {"another version", good, file, "0.9.1", ms::SigErrc::version_mismatch},
        {"no version", signer.sign(as_bytes(file), "timestamp:1", prehashed), file, "0.9.0",
         ms::SigErrc::version_missing},
        {"two versions", signer.sign(as_bytes(file), "version:0.9.0\tversion:0.9.0", prehashed), file, "0.9.0",
         ms::SigErrc::malformed_signature},
    };
    auto ok_sig = ms::parse_signature(good);
    ASSERT_TRUE(ok_sig);
    EXPECT_EQ(ok_sig->prehashed, prehashed);
    EXPECT_TRUE(ms::verify(*key, *ok_sig, as_bytes(file), std::string_view("0.9.0")));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto sig = ms::parse_signature(c.sig);
      // Even the text with two versions parses; its malformed_signature comes from verify.
      ASSERT_TRUE(sig);
      auto got = ms::verify(*key, *sig, as_bytes(c.file), std::string_view(c.version));
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

TEST(Minisign, ReleaseFormAndBuiltInKeyShape) {
  TestSigner signer;
  const std::string file = "pkg";
  const auto sig = signer.sign_release(as_bytes(file), "0.9.0");
  EXPECT_TRUE(ms::verify_release(signer.embedded_key(), sig, as_bytes(file), "0.9.0"));
  EXPECT_EQ(ms::verify_release(signer.embedded_key(), "not base64!", as_bytes(file), "0.9.0").error(),
            ms::SigErrc::malformed_signature);
  // AAAA is valid Base64 but only three bytes, and the two lines after the signature are absent.
  EXPECT_EQ(ms::parse_signature("untrusted comment: x\nAAAA\n").error(), ms::SigErrc::malformed_signature);
  // A key file is two lines; its Base64 form is what the program carries.
  EXPECT_EQ(ms::parse_embedded_key("AAAA").error(), ms::SigErrc::malformed_key);
  // Padded Base64 comes in groups of four characters.
  EXPECT_EQ(signer.embedded_key().size() % 4, 0u);
}
