#pragma once
// Secret columns of state.db, sealed under the state key with XChaCha20-Poly1305.
// The table, column and row key are bound in as associated data, so a sealed value
// moved to another row, column or table no longer opens.
//   sealed = 0x01 | nonce (24) | ciphertext (n) | tag (16)
#include <cstdint>
#include <string_view>

#include "noise/error.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::crypto {

constexpr std::string_view SEALING_LABEL = "vantor/sealed-value";
// The plaintext of meta "state_key_check": proves the state key belongs to state.db.
constexpr std::string_view STATE_KEY_CHECK_TEXT = "vantor-state-ok";
static_assert(SEALING_LABEL.size() == 19 && STATE_KEY_CHECK_TEXT.size() == 15);

constexpr std::uint8_t SEALED_VERSION = 0x01;
constexpr std::size_t SEAL_NONCE_LEN = 24;
constexpr std::size_t SEAL_OVERHEAD = 1 + SEAL_NONCE_LEN + 16;  // 41

using StateKey = std::span<const std::uint8_t, 32>;
using SealNonce = std::span<const std::uint8_t, SEAL_NONCE_LEN>;

enum class SealFailure : std::uint8_t {
  random,  // the random source failed: the stores report RandomFailure
  cipher,  // the cipher refused (a plaintext beyond its limit): SecretAuthFailed
};

Bytes secret_aad(std::string_view table, std::string_view column, std::string_view row_key);

Result<Bytes, SealFailure> seal_secret(StateKey key, std::string_view table, std::string_view column,
                                       std::string_view row_key, ByteView secret);
Result<Bytes, SealFailure> seal_with_nonce(StateKey key, SealNonce nonce, std::string_view table,
                                           std::string_view column, std::string_view row_key, ByteView secret);

// CipherFailed ("decryption failed") for every failure alike; no plaintext on failure.
Result<SecretBytes, noise::NoiseError> open_secret(StateKey key, std::string_view table, std::string_view column,
                                                   std::string_view row_key, ByteView sealed);

}  // namespace vantor::crypto
