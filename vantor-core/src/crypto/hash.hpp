#pragma once
// The hash primitives of the identity derivations: BLAKE2s-256 (plain and keyed) over a
// list of byte strings, BLAKE3-256, and a 2-byte length prefix. The list elements carry
// no lengths, so callers pass labels and fixed-size inputs only.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "noise/error.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::crypto {

using Digest32 = std::array<std::uint8_t, 32>;

Digest32 blake2s(std::initializer_list<ByteView> parts);
// RFC 7693 keyed mode; the key must be 16 to 32 bytes (else InvalidKeyLength).
Result<Digest32, noise::NoiseError> blake2s_keyed(ByteView key, std::initializer_list<ByteView> parts);
Digest32 blake3(ByteView data);

// Incremental BLAKE3-256 (the SIMD paths the library selects at run time).
class Blake3 {
 public:
  Blake3();
  ~Blake3();
  Blake3(Blake3&&) noexcept;
  Blake3& operator=(Blake3&&) noexcept;
  Blake3(const Blake3&) = delete;
  Blake3& operator=(const Blake3&) = delete;
  void update(ByteView data);
  // The digest of everything so far; more input may follow.
  Digest32 finalize() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Length as 2 bytes big-endian, then the bytes; TooLarge from 65,536 bytes on.
Result<Bytes, noise::NoiseError> length_prefixed(ByteView data);

}  // namespace vantor::crypto
