/*
 * Produces Minisign key and signature texts in memory from a random Ed25519 key pair and a random
 * key id. The constructor fills all three and the signing methods only read them, so a signature
 * matches the key texts of the same instance. key_line and sign put the same id into their Base64
 * lines, and the embedded and release forms wrap a whole text in Base64 once more.
 */
#pragma once
// A Minisign signer for tests: a fresh key pair per instance, signatures made the way
// the minisign tool makes them.
#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "update_notice/minisign.hpp"
#include "util/bytes.hpp"

namespace brindlex::update_notice::testing {

class TestSigner {
 public:
  TestSigner() {
    // sodium_init returns 1 when the library is already set up, so only a negative value is a
    // failure and several signers can coexist.
    if (::sodium_init() < 0) std::abort();
    ::crypto_sign_keypair(pk_.data(), sk_.data());
    ::randombytes_buf(id_.data(), id_.size());
  }
  // Unlike a plain memset before destruction, sodium_memzero is not optimized away.
  ~TestSigner() { ::sodium_memzero(sk_.data(), sk_.size()); }

  std::string key_line() const {
    // 2 + 8 + 32 = 42 bytes, or 56 Base64 characters. The tag is "Ed" for both signature kinds;
    // the choice shows only in the signature line.
    vantor::Bytes raw{'E', 'd'};
    raw.insert(raw.end(), id_.begin(), id_.end());
    raw.insert(raw.end(), pk_.begin(), pk_.end());
    return minisign::base64_encode(raw);
  }
  std::string key_file() const { return "untrusted comment: minisign public key\n" + key_line() + "\n"; }
  // The form the updater settings carry.
  std::string embedded_key() const { return minisign::base64_encode(vantor::as_bytes(key_file())); }

  // The signature file's text; `prehashed` picks "ED" over "Ed".
  std::string sign(vantor::ByteView file, std::string_view trusted_comment, bool prehashed = true) const {
    std::array<std::uint8_t, 64> sig{};
    // The prehashed form signs the 64-byte unkeyed BLAKE2b digest in place of the file's bytes.
    if (prehashed) {
      std::array<std::uint8_t, 64> digest{};
      ::crypto_generichash(digest.data(), digest.size(), file.data(), file.size(), nullptr, 0);
      ::crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk_.data());
    } else {
      ::crypto_sign_detached(sig.data(), nullptr, file.data(), file.size(), sk_.data());
    }
    vantor::Bytes raw{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    raw.insert(raw.end(), id_.begin(), id_.end());
    raw.insert(raw.end(), sig.begin(), sig.end());
    // The second signature covers the 64 raw signature bytes followed by the comment text, without
    // the "trusted comment: " label. That ties the comment to this one signature.
    vantor::Bytes global(sig.begin(), sig.end());
    global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
    std::array<std::uint8_t, 64> gsig{};
    ::crypto_sign_detached(gsig.data(), nullptr, global.data(), global.size(), sk_.data());
    // Neither signature covers the first line.
    return "untrusted comment: signature from minisign secret key\n" + minisign::base64_encode(raw) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" + minisign::base64_encode(gsig) + "\n";
  }
  // The release form: Base64 of the signature file.
  std::string sign_release(vantor::ByteView file, std::string_view version, bool prehashed = true) const {
    const std::string comment = "timestamp:1700000000\tfile:brindlex.tar.gz\tversion:" + std::string(version);
    return minisign::base64_encode(vantor::as_bytes(sign(file, comment, prehashed)));
  }

 private:
  // crypto_sign_keypair writes 32 and 64 bytes without being told the sizes, so these lengths must
  // stay as they are.
  std::array<std::uint8_t, 32> pk_{};
  std::array<std::uint8_t, 64> sk_{};
  std::array<std::uint8_t, 8> id_{};
};

}  // namespace brindlex::update_notice::testing
