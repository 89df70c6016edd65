#pragma once
// Minisign signatures, checked with libsodium. Everything here comes from outside
// (the update host), except the public key, which is built into the program.
//
// Signature file: an untrusted comment line; Base64 of algorithm (2) + key id (8) +
// Ed25519 signature (64); "trusted comment: " and its text; Base64 of the global
// signature (64) over the signature bytes followed by the trusted comment.
// "Ed" signs the file itself, "ED" its BLAKE2b-512 hash.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace brindlex::update_notice::minisign {

enum class SigErrc {
  malformed_key,         // the public key does not decode
  malformed_signature,   // the signature text does not decode or has the wrong shape
  unknown_algorithm,     // neither "Ed" nor "ED"
  key_mismatch,          // made with another key (key ids differ)
  bad_signature,         // the signature does not match the file
  bad_trusted_comment,   // the global signature does not match the trusted comment
  version_missing,       // the trusted comment names no version
  version_mismatch,      // ... or another version than the announced one
};
const char* to_text(SigErrc e);

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> sig{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_sig{};
};

// Standard Base64 (RFC 4648, padded), strict: no other character, zero trailing bits.
std::optional<vantor::Bytes> base64_decode(std::string_view text);
std::string base64_encode(vantor::ByteView bytes);

// The key line alone ("RWQ...").
vantor::Result<PublicKey, SigErrc> parse_public_key_line(std::string_view line);
// A key file: an untrusted comment line, then the key line.
vantor::Result<PublicKey, SigErrc> parse_public_key_file(std::string_view text);
// The form the program carries: Base64 of a whole key file.
vantor::Result<PublicKey, SigErrc> parse_embedded_key(std::string_view base64_file);

// A signature file's text (four lines).
vantor::Result<Signature, SigErrc> parse_signature(std::string_view text);

// The single "version:" field of a trusted comment (tab-separated fields): the text
// after it, none when there is no such field; more than one is malformed.
vantor::Result<std::optional<std::string_view>, SigErrc> signed_version(std::string_view trusted_comment);

// Checks the file signature and the global signature. With `version`, the trusted
// comment must also name exactly that version.
vantor::Result<void, SigErrc> verify(const PublicKey& key, const Signature& sig, vantor::ByteView file,
                                     std::optional<std::string_view> version = std::nullopt);

// The release form: `signature_b64` is Base64 of a whole signature file.
vantor::Result<void, SigErrc> verify_release(std::string_view embedded_key, std::string_view signature_b64,
                                             vantor::ByteView file, std::string_view version);

}  // namespace brindlex::update_notice::minisign
