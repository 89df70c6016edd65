#pragma once
// The three primitives of our Noise suite (25519, ChaChaPoly, BLAKE2s) over OpenSSL 3.
// Every function reports failure as false and leaves no key material behind in
// scratch buffers of its own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "util/bytes.hpp"

namespace vantor::noise::prim {

constexpr std::size_t DHLEN = 32;
constexpr std::size_t HASHLEN = 32;
constexpr std::size_t BLOCKLEN = 64;
constexpr std::size_t KEYLEN = 32;
constexpr std::size_t TAGLEN = 16;

using Out32 = std::span<std::uint8_t, 32>;
using In32 = std::span<const std::uint8_t, 32>;

// X25519 public key of a private key (clamped by the primitive).
bool x25519_public(In32 priv, Out32 pub);
// X25519 shared secret; false also when the result is all zeros (a low-order point).
bool x25519(In32 priv, In32 pub, Out32 shared);

// BLAKE2s-256 of the concatenation of parts.
bool blake2s(std::initializer_list<ByteView> parts, Out32 out);
// HMAC over BLAKE2s (block length 64), key of at most 64 bytes.
bool hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts, Out32 out);
// Noise's HKDF: two or three outputs of 32 bytes from a chaining key and input key material.
bool hkdf2(In32 ck, ByteView ikm, Out32 out1, Out32 out2);
bool hkdf3(In32 ck, ByteView ikm, Out32 out1, Out32 out2, Out32 out3);

// ChaCha20-Poly1305 with Noise's 96-bit nonce: 4 zero bytes, then the counter
// little-endian. seal writes pt.size() + 16 bytes to out; open writes ct.size() - 16
// bytes (ct must hold at least the tag). out may equal the input's start.
bool seal(In32 key, std::uint64_t nonce, ByteView ad, ByteView pt, std::uint8_t* out);
bool open(In32 key, std::uint64_t nonce, ByteView ad, ByteView ct, std::uint8_t* out);

// The same cipher and nonces for a run of messages under one key: the cipher context is
// set up once for the run rather than once per message (a bulk transfer seals and opens
// tens of thousands of messages a second). Freeing the run cleanses the context.
// Not for use from two threads at once.
class AeadRun {
 public:
  explicit AeadRun(In32 key);
  ~AeadRun();
  AeadRun(const AeadRun&) = delete;
  AeadRun& operator=(const AeadRun&) = delete;

  // As seal above, the plaintext given in two parts that need not be joined first.
  bool seal(std::uint64_t nonce, ByteView pt1, ByteView pt2, std::uint8_t* out);
  // As open above (no associated data).
  bool open(std::uint64_t nonce, ByteView ct, std::uint8_t* out);

 private:
  struct Ctx;
  Ctx* enc_ = nullptr;
  Ctx* dec_ = nullptr;
  std::array<std::uint8_t, KEYLEN> key_{};  // wiped when the run ends
};

// Fills out from the system's random source.
bool random_bytes(std::span<std::uint8_t> out);

}  // namespace vantor::noise::prim
