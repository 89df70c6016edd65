/*
 * Wraps OpenSSL for BLAKE2s and the BLAKE3 library for BLAKE3, and returns 32-byte digests by
 * value. Input the caller can get wrong, a key length or an oversized byte string, comes back as
 * an error, while a failing OpenSSL call ends the process. OpenSSL contexts are freed by
 * unique_ptr on return, and the Blake3 class carries its hasher state between update calls.
 */
#include "crypto/hash.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <memory>

#include "blake3.h"

namespace vantor::crypto {
namespace {

struct MdCtxFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
struct MacFree { void operator()(EVP_MAC* m) const { EVP_MAC_free(m); } };
struct MacCtxFree { void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); } };

// OpenSSL fails here only when it cannot allocate or its provider is missing; neither
// leaves anything sensible to return.
[[noreturn]] void crypto_library_broken() { std::abort(); }

}  // namespace

// The parts are hashed as one run of bytes, so {"ab", "c"} and {"a", "bc"} give the same digest.
// An empty list gives the digest of the empty string.
Digest32 blake2s(std::initializer_list<ByteView> parts) {
  Digest32 out{};
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) != 1) crypto_library_broken();
  for (auto p : parts)
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) crypto_library_broken();
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) crypto_library_broken();
  return out;
}

Result<Digest32, noise::NoiseError> blake2s_keyed(ByteView key, std::initializer_list<ByteView> parts) {
  // Checked before OpenSSL sees the key, so a wrong length is an ordinary error and does not reach
  // the abort below.
  if (key.size() < 16 || key.size() > 32) return unexpected(noise::NoiseError::InvalidKeyLength);
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);  // thread-safe, kept for the process
  if (!mac) crypto_library_broken();
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
  // params holds a pointer to size, so size must stay alive until EVP_MAC_init has read it.
  std::size_t size = 32;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) crypto_library_broken();
  for (auto p : parts)
    if (EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1) crypto_library_broken();
  Digest32 out{};
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) crypto_library_broken();
  return out;
}

Digest32 blake3(ByteView data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Digest32 out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

Result<Bytes, noise::NoiseError> length_prefixed(ByteView data) {
  // 65,535 is the largest length two bytes can hold. A length of 300 is written as 1, 44, since
  // 300 = 1 * 256 + 44.
  if (data.size() >= 65536) return unexpected(noise::NoiseError::TooLarge);
  Bytes out;
  out.reserve(data.size() + 2);
  out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(data.size() & 0xff));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Defined here so that the header need not include blake3.h.
struct Blake3::Impl {
  blake3_hasher h;
};

Blake3::Blake3() : impl_(std::make_unique<Impl>()) { blake3_hasher_init(&impl_->h); }
// The destructor and moves are defaulted where Impl is complete, as unique_ptr needs. A moved-from
// Blake3 has no hasher, so it may only be destroyed or assigned to.
Blake3::~Blake3() = default;
Blake3::Blake3(Blake3&&) noexcept = default;
Blake3& Blake3::operator=(Blake3&&) noexcept = default;
void Blake3::update(ByteView data) { blake3_hasher_update(&impl_->h, data.data(), data.size()); }
Digest32 Blake3::finalize() const {
  Digest32 out{};
  blake3_hasher_finalize(&impl_->h, out.data(), out.size());
  return out;
}

}  // namespace vantor::crypto
