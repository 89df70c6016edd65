// Minisign texts as the update host sends them. The whole input is read as a signature
// file, a key file, a key line and their Base64 forms: none may verify against our
// signer's key. Then the input names a signature to make: its first byte picks the
// algorithm and a bit to flip in the file, and the rest is the trusted comment, a NUL,
// and the file. The signer's signature must verify exactly when its comment survives
// the file's line rules, name its version as the comment does, and fail once the file
// changes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update_notice/minisign.hpp"
#include "update_notice/text_lines.hpp"
#include "update_notice/signer.hpp"

using namespace brindlex::update_notice;
using minisign::SigErrc;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const testing::TestSigner& signer() {
  static const testing::TestSigner* s = new testing::TestSigner;
  return *s;
}

void check_base64(std::string_view text) {
  if (auto raw = minisign::base64_decode(text)) check(minisign::base64_encode(*raw) == text);  // one spelling only
}

void check_outside_text(std::string_view text, const minisign::PublicKey& ours) {
  check_base64(text);
  (void)minisign::parse_public_key_line(text);
  (void)minisign::parse_public_key_file(text);
  (void)minisign::parse_embedded_key(text);
  if (auto sig = minisign::parse_signature(text)) {
    check(split_lines(text).size() == 4);
    auto same_id = ours;  // past the key id check, to the signatures themselves
    same_id.key_id = sig->key_id;
    check(!minisign::verify(same_id, *sig, vantor::as_bytes(text)));
  }
  if (auto v = minisign::signed_version(text); v && *v) check((*v)->find('\t') == std::string_view::npos);
  check(!minisign::verify_release(signer().embedded_key(), text, vantor::as_bytes(text), "1.2.3"));
}

void check_signed(std::uint8_t control, std::string_view rest, const minisign::PublicKey& ours) {
  const auto nul = rest.find('\0');
  const std::string_view comment = rest.substr(0, nul);
  const std::string_view file_text = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
  const vantor::ByteView file = vantor::as_bytes(file_text);
  const bool prehashed = control & 1;
  const std::string text = signer().sign(file, comment, prehashed);

  auto sig = minisign::parse_signature(text);
  // The comment is one line: a line feed in it makes more lines, and a carriage return
  // at its end belongs to the line break.
  if (comment.find('\n') != std::string_view::npos) {
    check(!sig);
    return;
  }
  check(sig.has_value() && sig->prehashed == prehashed);
  auto whole = minisign::verify(ours, *sig, file);
  if (comment.ends_with('\r')) {
    check(!whole && whole.error() == SigErrc::bad_trusted_comment);
    return;
  }
  check(whole.has_value() && sig->trusted_comment == comment);

  auto named = minisign::signed_version(comment);
  auto with_version = minisign::verify(ours, *sig, file, "1.2.3");
  if (!named) check(!with_version && with_version.error() == SigErrc::malformed_signature);
  else if (!*named) check(!with_version && with_version.error() == SigErrc::version_missing);
  else if (**named == "1.2.3") check(with_version.has_value());
  else check(!with_version && with_version.error() == SigErrc::version_mismatch);

  if (!file.empty()) {
    vantor::Bytes changed(file.begin(), file.end());
    changed[(control >> 1) % changed.size()] ^= static_cast<std::uint8_t>(1u << (control >> 5));
    auto broken = minisign::verify(ours, *sig, changed);
    check(!broken && broken.error() == SigErrc::bad_signature);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const minisign::PublicKey ours = *minisign::parse_embedded_key(signer().embedded_key());
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_outside_text(text, ours);
  if (size > 0) check_signed(data[0], text.substr(1), ours);
  return 0;
}
