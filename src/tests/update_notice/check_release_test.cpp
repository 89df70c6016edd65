/*
 * Feeds check_release() a table of signature texts, announced versions, package addresses and
 * transfer counts, and expects either the accepted version or one particular refusal. The helpers
 * build inputs that agree with each other, so a row normally breaks a single rule and its error
 * names that rule. A second loop checks which versions count as newer than the installed one. No
 * key is passed in and the signature lines are dummies: what is tested here is the text and its
 * fields, not the cryptography.
 */
#include <gtest/gtest.h>

#include "signer.hpp"
#include "update_notice/check_release.hpp"
#include "update_notice/minisign.hpp"

namespace un = brindlex::update_notice;
using un::apply::ReleaseCheckError;
using E = ReleaseCheckError;

namespace {

constexpr const char* MANIFEST = "https://updates.example.test/updates/desktop/latest.json";
// The accepted version must be above this one; the table tries 0.8.6 and 0.8.5 as the refused side
// of that boundary.
const un::Version INSTALLED{0, 8, 6};

// The whole multi-line signature file is base64-encoded once more, the form in which
// check_release() receives it.
std::string sig_text(const std::string& decoded) { return un::minisign::base64_encode(vantor::as_bytes(decoded)); }
// Puts the given line third of four, where the signed version is looked for. The second and fourth
// lines are only fillers.
std::string sig_with_comment(const std::string& trusted_line) {
  return sig_text("untrusted comment: x\nRWQAAAA=\n" + trusted_line + "\nAAAA\n");
}
// The version becomes a path segment of its own, so a test can let it differ from the announced
// version or leave the file name empty.
std::string url_for(const std::string& version, const std::string& name = "brindlex-linux-x86_64.tar.gz") {
  return "https://updates.example.test/download/files/" + version + "/" + name;
}

struct Case {
  const char* name;
  std::string sig;
  std::string version;
  std::string url;
  // Number of running transfers; a value above zero refuses an otherwise good release.
  std::uint32_t active;
  std::optional<E> want;  // none: accepted
};

}  // namespace

TEST(CheckRelease, RunsItsStepsInOrder) {
  // Fields are separated by tabs, and the version field is found although it comes last.
  const auto good = sig_with_comment("trusted comment: timestamp:1\tfile:x.tar.gz\tversion:0.9.0");
  const auto url = url_for("0.9.0");
  // Rows worth knowing before changing the parser: a repeated version field is refused even when
  // both values agree, and one final line break is accepted but two are not. A line feed after the
  // base64 is trimmed, while one inside it is an error. The row with address 0.9.1 and two active
  // transfers fixes the order: the address is judged first. The rows for 0.8.6 and 0.8.5 use that
  // version in signature, announcement and address alike, so only the comparison with the
  // installed version can refuse them.
  const Case cases[] = {
      {"accepted", good, "0.9.0", url, 0, std::nullopt},
      {"signature file made by the test signer", un::testing::TestSigner().sign_release(vantor::as_bytes("p"), "0.9.0"),
       "0.9.0", url, 0, std::nullopt},
      {"announced version invalid", good, "0.9.0-rc", url, 0, E::AnnouncedVersionInvalid},
      {"fixed part with capital D", good, "0.9.0", "https://updates.example.test/Download/files/0.9.0/x", 0,
       E::UrlNotAllowed},
      {"leading zero in segment", good, "0.9.0", url_for("0.09.0"), 0, E::UrlNotAllowed},
      {"letter in segment", good, "0.9.0", url_for("v0.9.0"), 0, E::UrlNotAllowed},
      {"segment names another version", good, "0.9.0", url_for("0.9.1"), 0, E::UrlNotAllowed},
      {"nothing after the segment", good, "0.9.0", url_for("0.9.0", ""), 0, E::UrlNotAllowed},
      {"segment without slash", good, "0.9.0", "https://updates.example.test/download/files/0.9.0", 0,
       E::UrlNotAllowed},
      {"hidden file name", good, "0.9.0", url_for("0.9.0", ".x.tar.gz"), 0, E::UrlNotAllowed},
      {"query", good, "0.9.0", url_for("0.9.0", "x?y=1"), 0, E::UrlNotAllowed},
      {"fragment", good, "0.9.0", url_for("0.9.0", "x#y"), 0, E::UrlNotAllowed},
      {"space", good, "0.9.0", url_for("0.9.0", "x y"), 0, E::UrlNotAllowed},
      {"non-ascii", good, "0.9.0", url_for("0.9.0", "x\xc3\xa9"), 0, E::UrlNotAllowed},
      {"dot-dot path", good, "0.9.0", url_for("0.9.0", "../x"), 0, E::UrlNotAllowed},
      {"another host", good, "0.9.0", "https://evil.example.test/download/files/0.9.0/x", 0, E::UrlNotAllowed},
      {"port in authority", good, "0.9.0", "https://updates.example.test:8443/download/files/0.9.0/x", 0,
       E::UrlNotAllowed},
      {"bad url wins over active transfers", good, "0.9.0", url_for("0.9.1"), 2, E::UrlNotAllowed},
      {"space after version colon", sig_with_comment("trusted comment: version: 0.9.0"), "0.9.0", url, 0,
       E::SignatureTextInvalid},
      {"capital Version is no field", sig_with_comment("trusted comment: Version:0.9.0"), "0.9.0", url, 0,
       E::SignedVersionMissing},
      {"two equal version fields", sig_with_comment("trusted comment: a\tversion:0.9.0\tversion:0.9.0"), "0.9.0",
       url, 0, E::SignatureTextInvalid},
      {"spaces before the fields", sig_with_comment("trusted comment:   version:0.9.0"), "0.9.0", url, 0,
       std::nullopt},
      {"tab right after colon", sig_with_comment("trusted comment:\tversion:0.9.0"), "0.9.0", url, 0, std::nullopt},
      {"crlf and final break", sig_text("untrusted comment: x\r\nA\r\ntrusted comment: version:0.9.0\r\nB\r\n"),
       "0.9.0", url, 0, std::nullopt},
      {"two final breaks", sig_text("untrusted comment: x\nA\ntrusted comment: version:0.9.0\nB\n\n"), "0.9.0", url,
       0, E::SignatureTextInvalid},
      {"trailing line feed trimmed", good + "\n", "0.9.0", url, 0, std::nullopt},
      {"line feed inside base64", good.substr(0, 8) + "\n" + good.substr(8), "0.9.0", url, 0,
       E::SignatureTextInvalid},
      {"empty", "  ", "0.9.0", url, 0, E::SignatureTextInvalid},
      {"not base64", "***", "0.9.0", url, 0, E::SignatureTextInvalid},
      {"wrong first line", sig_text("comment: x\nA\ntrusted comment: version:0.9.0\nB"), "0.9.0", url, 0,
       E::SignatureTextInvalid},
      {"wrong third line", sig_text("untrusted comment: x\nA\ncomment: version:0.9.0\nB"), "0.9.0", url, 0,
       E::SignatureTextInvalid},
      {"signed version invalid", sig_with_comment("trusted comment: version:0.9"), "0.9.0", url, 0,
       E::SignatureTextInvalid},
      {"signed version differs", sig_with_comment("trusted comment: version:0.9.1"), "0.9.0", url, 0,
       E::SignedVersionMismatch},
      {"over 4096 bytes", std::string(4097, 'A'), "0.9.0", url, 0, E::SignatureTextInvalid},
      {"equal to installed", sig_with_comment("trusted comment: version:0.8.6"), "0.8.6", url_for("0.8.6"), 0,
       E::NotNewer},
      {"below installed", sig_with_comment("trusted comment: version:0.8.5"), "0.8.5", url_for("0.8.5"), 0,
       E::NotNewer},
      {"transfers active", good, "0.9.0", url, 2, E::TransfersActive},
  };
  for (const auto& c : cases) {
    // The rows share the same assertions, so the name is what tells which one failed.
    SCOPED_TRACE(c.name);
    auto got = un::apply::check_release(c.sig, c.version, c.url, INSTALLED, c.active, MANIFEST);
    if (!c.want) {
      // ASSERT rather than EXPECT, because the next line reads the value. It leaves the test, so
      // later rows do not run after a failure here.
      ASSERT_TRUE(got) << un::apply::to_text(got.error());
      EXPECT_EQ(*got, *un::parse_version(c.version));
    } else {
      ASSERT_FALSE(got);
      EXPECT_STREQ(un::apply::to_text(got.error()), un::apply::to_text(*c.want));
    }
  }
  // One step up in each position. 0.9.0 and 1.0.0 have a lower last number than 0.8.6, so they
  // pass only if the leading numbers are compared first.
  for (const char* newer : {"0.8.7", "0.9.0", "1.0.0"}) {
    const auto sig = sig_with_comment(std::string("trusted comment: version:") + newer);
    EXPECT_TRUE(un::apply::check_release(sig, newer, url_for(newer), INSTALLED, 0, MANIFEST)) << newer;
  }
}
