#include "crypto/x25519.hpp"

#include <openssl/evp.h>

namespace vantor::crypto {

Result<X25519KeyPair, noise::NoiseError> x25519_keypair(const SecretArray<32>& private_key) {
  // OpenSSL keeps (and clears on free) its own copy; ours stays in the wiping array.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.reveal().data(), 32);
  if (!key) return unexpected(noise::NoiseError::Setup);
  X25519KeyPair out{private_key, {}};
  std::size_t len = out.public_key.size();
  const bool ok = EVP_PKEY_get_raw_public_key(key, out.public_key.data(), &len) == 1 && len == 32;
  EVP_PKEY_free(key);
  if (!ok) return unexpected(noise::NoiseError::Setup);
  return out;
}

}  // namespace vantor::crypto
