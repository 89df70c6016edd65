/*
 * Turns a public key or shared secret into short printable text by hashing a purpose label
 * together with the input and encoding the leading bytes of the digest.
 */
#include "crypto/derive.hpp"

#include "crypto/hash.hpp"
#include "util/encoding.hpp"

namespace vantor::crypto {

std::string peer_id(StaticKey static_public) {
  auto d = blake2s({as_bytes(PEER_ID_LABEL), ByteView(static_public)});
  // 20 bytes are 160 bits, exactly 32 characters of 5 bits, so nothing needs padding.
  return base32_encode(ByteView(d.data(), 20));
}

std::string fingerprint(StaticKey static_public) {
  auto d = blake2s({as_bytes(FINGERPRINT_LABEL), ByteView(static_public)});
  return hex_encode(ByteView(d.data(), 16));
}

Result<std::string, noise::NoiseError> mdns_label(ByteView discovery_secret, std::uint64_t hour) {
  std::array<std::uint8_t, 8> be{};
  // Big-endian: hour 258 ends in the bytes 1, 2.
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(hour >> (56 - 8 * i));
  auto d = blake2s_keyed(discovery_secret, {as_bytes(MDNS_LABEL), ByteView(be)});
  if (!d) return unexpected(d.error());
  return base32_encode(ByteView(d->data(), 10));
}

}  // namespace vantor::crypto
