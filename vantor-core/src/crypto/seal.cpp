/*
 * Encrypts and decrypts single database values with libsodium. seal_secret draws a fresh nonce and
 * passes it to seal_with_nonce, which writes version, nonce, ciphertext and tag into one buffer.
 * open_secret takes that buffer apart and rebuilds the associated data from the names it is given,
 * so reader and writer must pass the same table, column and row key.
 */
#include "crypto/seal.hpp"

#include <sodium.h>

#include <array>
#include <cstring>

#include "crypto/random.hpp"

namespace vantor::crypto {
namespace {

bool sodium_ready() {
  // sodium_init returns 0 the first time and 1 when already done, so only a negative result is a
  // failure. The static runs it once, even with several threads.
  static const bool ok = ::sodium_init() >= 0;
  return ok;
}

}  // namespace

// The zero bytes keep the fields apart: table "ab" with column "c" differs from "a" with "bc".
// This holds as long as table and column contain no zero byte themselves; the row key comes last
// and may. Any change here makes existing sealed values unreadable.
Bytes secret_aad(std::string_view table, std::string_view column, std::string_view row_key) {
  Bytes ad;
  ad.reserve(SEALING_LABEL.size() + 3 + table.size() + column.size() + row_key.size());
  auto add = [&](std::string_view s) { ad.insert(ad.end(), s.begin(), s.end()); };
  add(SEALING_LABEL);
  ad.push_back(0);
  add(table);
  ad.push_back(0);
  add(column);
  ad.push_back(0);
  add(row_key);
  return ad;
}

Result<Bytes, SealFailure> seal_secret(StateKey key, std::string_view table, std::string_view column,
                                       std::string_view row_key, ByteView secret) {
  std::array<std::uint8_t, SEAL_NONCE_LEN> nonce{};
  if (!fill_random(nonce)) return unexpected(SealFailure::random);
  return seal_with_nonce(key, nonce, table, column, row_key, secret);
}

// The caller must not use a nonce twice under one key: with this cipher that reveals how the two
// plaintexts differ and breaks the protection of the tag.
Result<Bytes, SealFailure> seal_with_nonce(StateKey key, SealNonce nonce, std::string_view table,
                                           std::string_view column, std::string_view row_key, ByteView secret) {
  if (!sodium_ready()) return unexpected(SealFailure::cipher);
  // Comes before the buffer size is computed, so that sum cannot overflow.
  if (secret.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX - SEAL_OVERHEAD)
    return unexpected(SealFailure::cipher);
  SecretArray<32> k{ByteView(key)};  // our copy, wiped on every way out
  const Bytes ad = secret_aad(table, column, row_key);
  // A 15-byte secret takes 56 bytes: version at 0, nonce at 1 to 24, ciphertext at 25 to 39, tag
  // at 40 to 55.
  Bytes out(SEAL_OVERHEAD + secret.size());
  out[0] = SEALED_VERSION;
  std::memcpy(out.data() + 1, nonce.data(), SEAL_NONCE_LEN);
  std::uint8_t* ct = out.data() + 1 + SEAL_NONCE_LEN;
  std::uint8_t* tag = ct + secret.size();
  if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(ct, tag, nullptr, secret.data(), secret.size(), ad.data(),
                                                          ad.size(), nullptr, nonce.data(), k.reveal().data()) != 0)
    return unexpected(SealFailure::cipher);
  return out;
}

Result<SecretBytes, noise::NoiseError> open_secret(StateKey key, std::string_view table, std::string_view column,
                                                   std::string_view row_key, ByteView sealed) {
  const auto fail = unexpected(noise::NoiseError::CipherFailed);
  // Version and length are judged before any cryptography.
  if (sealed.size() <= SEAL_OVERHEAD - 1 || sealed[0] != SEALED_VERSION) return fail;
  if (!sodium_ready()) return fail;
  SecretArray<32> k{ByteView(key)};
  const Bytes ad = secret_aad(table, column, row_key);
  const std::uint8_t* nonce = sealed.data() + 1;
  const std::uint8_t* ct = nonce + SEAL_NONCE_LEN;
  // The length check above keeps this from going below zero; exactly 41 bytes is a sealed empty
  // secret.
  const std::size_t n = sealed.size() - SEAL_OVERHEAD;
  const std::uint8_t* tag = ct + n;
  SecretBytes plain(n);
  // libsodium checks the tag in constant time and writes plaintext only after it matches.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(plain.reveal_mut().data(), nullptr, ct, n, tag, ad.data(),
                                                          ad.size(), nonce, k.reveal().data()) != 0)
    return fail;
  return plain;
}

}  // namespace vantor::crypto
