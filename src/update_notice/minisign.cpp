/*
 * Decodes minisign public keys and signature texts and checks a file against them with Ed25519.
 * Text goes through strict Base64 decoding and exact checks of line count and size before anything
 * is copied into the fixed arrays. Verification compares key ids, then checks the signature over
 * the file, then the one over the trusted comment, and reads a version from that comment last. A
 * failed step returns an error value and ends the run, so the first failure decides what is
 * reported.
 */
#include "update_notice/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "update_notice/text_lines.hpp"

namespace brindlex::update_notice::minisign {
namespace {

using vantor::Bytes;
using vantor::ByteView;
using vantor::unexpected;

// The sums are 42 and 74 bytes. The parsers demand exactly these sizes before they copy from
// offsets 2 and 10, which keeps each copy inside the buffer.
constexpr std::size_t KEY_BYTES = 2 + 8 + 32;
constexpr std::size_t SIG_BYTES = 2 + 8 + 64;
constexpr std::string_view UNTRUSTED = "untrusted comment:";
// The trailing space belongs to the prefix: parse_signature cuts off exactly this text, and what
// is left must equal the signed comment byte for byte.
constexpr std::string_view TRUSTED = "trusted comment: ";

bool sodium_ready() {
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure. The static runs it once, even with several threads.
  static const bool ok = ::sodium_init() >= 0;
  return ok;
}

}  // namespace

const char* to_text(SigErrc e) {
  switch (e) {
    case SigErrc::malformed_key: return "malformed public key";
    case SigErrc::malformed_signature: return "malformed signature";
    case SigErrc::unknown_algorithm: return "unknown signature algorithm";
    case SigErrc::key_mismatch: return "signed with another key";
    case SigErrc::bad_signature: return "signature does not match the file";
    case SigErrc::bad_trusted_comment: return "trusted comment does not match its signature";
    case SigErrc::version_missing: return "signature names no version";
    case SigErrc::version_mismatch: return "signature names another version";
  }
  return "signature error";
}

std::optional<Bytes> base64_decode(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // libsodium 1.0.18 reads every byte from 0x80 up as '/', so those are refused here.
  for (unsigned char c : text)
    if (c >= 0x80) return std::nullopt;
  // Each full group of four characters gives three bytes, and the extra three cover a remainder.
  // 56 characters get room for 45 bytes, of which a key line fills 42.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // No ignore set and no end pointer: every character must be part of the encoding.
  if (::sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string base64_encode(ByteView bytes) {
  const std::size_t n = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(n, '\0');
  ::sodium_bin2base64(out.data(), n, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(n - 1);  // the terminating NUL
  return out;
}

vantor::Result<PublicKey, SigErrc> parse_public_key_line(std::string_view line) {
  auto raw = base64_decode(line);
  // The size test comes first, so an empty decode never reaches the index. A key must carry 'E',
  // 'd' even if its signatures use the prehashed 'E', 'D' form.
  if (!raw || raw->size() != KEY_BYTES || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return unexpected(SigErrc::malformed_key);
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

vantor::Result<PublicKey, SigErrc> parse_public_key_file(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(UNTRUSTED)) return unexpected(SigErrc::malformed_key);
  return parse_public_key_line(lines[1]);
}

vantor::Result<PublicKey, SigErrc> parse_embedded_key(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return unexpected(SigErrc::malformed_key);
  return parse_public_key_file(vantor::as_text(*file));
}

vantor::Result<Signature, SigErrc> parse_signature(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED) || !lines[2].starts_with(TRUSTED))
    return unexpected(SigErrc::malformed_signature);
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != SIG_BYTES) return unexpected(SigErrc::malformed_signature);
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return unexpected(SigErrc::malformed_signature);
  Signature s;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') s.prehashed = false;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') s.prehashed = true;
  else return unexpected(SigErrc::unknown_algorithm);
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.sig.data(), raw->data() + 10, 64);
  s.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
  std::memcpy(s.global_sig.data(), global->data(), 64);
  return s;
}

// In "timestamp:1\tversion:1.2.0" the tab is at 11, so the second field starts at 12 and gives
// "1.2.0". The prefix must open a field, so "appversion:1" does not count. A bare "version:" gives
// an empty text, not none. The result points into `comment`, which must outlive it.
vantor::Result<std::optional<std::string_view>, SigErrc> signed_version(std::string_view comment) {
  std::optional<std::string_view> found;
  std::size_t start = 0;
  for (;;) {
    const auto tab = comment.find('\t', start);
    const auto field = comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (field.starts_with("version:")) {
      if (found) return unexpected(SigErrc::malformed_signature);  // two fields, even when equal
      found = field.substr(8);
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return found;
}

vantor::Result<void, SigErrc> verify(const PublicKey& key, const Signature& sig, ByteView file,
                                     std::optional<std::string_view> version) {
  if (!sodium_ready()) return unexpected(SigErrc::bad_signature);
  // The key id is only a label that picks a clearer error; the signature checks below decide.
  if (sig.key_id != key.key_id) return unexpected(SigErrc::key_mismatch);
  int rc;
  if (sig.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    ::crypto_generichash(digest.data(), digest.size(), file.data(), file.size(), nullptr, 0);
    rc = ::crypto_sign_verify_detached(sig.sig.data(), digest.data(), digest.size(), key.key.data());
  } else {
    rc = ::crypto_sign_verify_detached(sig.sig.data(), file.data(), file.size(), key.key.data());
  }
  if (rc != 0) return unexpected(SigErrc::bad_signature);

  // The global signature covers the file signature followed directly by the comment, with no
  // separator. That ties the two together: a comment moved over from another signature file fails
  // here.
  Bytes signed_comment(sig.sig.begin(), sig.sig.end());
  signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (::crypto_sign_verify_detached(sig.global_sig.data(), signed_comment.data(), signed_comment.size(),
                                    key.key.data()) != 0)
    return unexpected(SigErrc::bad_trusted_comment);

  if (version) {
    // Only a comment whose signature held is read, so the version it names is the signer's.
    auto named = signed_version(sig.trusted_comment);
    if (!named) return unexpected(named.error());
    if (!*named) return unexpected(SigErrc::version_missing);
    if (**named != *version) return unexpected(SigErrc::version_mismatch);
  }
  return {};
}

vantor::Result<void, SigErrc> verify_release(std::string_view embedded_key, std::string_view signature_b64,
                                             ByteView file, std::string_view version) {
  // Passing `version` on means the signed comment must name it. The comparison is by text, so
  // "v1.2.0" does not match "1.2.0".
  auto key = parse_embedded_key(embedded_key);
  if (!key) return unexpected(key.error());
  auto text = base64_decode(signature_b64);
  if (!text) return unexpected(SigErrc::malformed_signature);
  auto sig = parse_signature(vantor::as_text(*text));
  if (!sig) return unexpected(sig.error());
  return verify(*key, *sig, file, version);
}

}  // namespace brindlex::update_notice::minisign
