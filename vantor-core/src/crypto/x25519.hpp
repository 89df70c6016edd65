#pragma once
#include <array>
#include <cstdint>

#include "noise/error.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::crypto {

struct X25519KeyPair {
  SecretArray<32> private_key;             // as given
  std::array<std::uint8_t, 32> public_key; // X25519(clamped private, base point), RFC 7748
};

// Fails (Setup) only when the crypto library cannot run at all.
Result<X25519KeyPair, noise::NoiseError> x25519_keypair(const SecretArray<32>& private_key);

}  // namespace vantor::crypto
