/*
 * Derives the values two pairing devices exchange or compare, each under its own label. The
 * capability keys both pair_rendezvous and pair_proof_key, and that second result keys cap_proof
 * over the handshake hash, which verify_cap_proof recomputes. Separately, sas_commitment fixes the
 * inviter's nonce, verify_sas_commit checks a nonce against it, and sas_digits mixes both nonces
 * with the handshake hash.
 */
#include "crypto/pairing_proofs.hpp"

#include <cstdio>

#include "pairing/labels.hpp"

namespace vantor::crypto {
namespace {

ByteView label(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Keeps the compiler from reasoning about the value, so the comparison stays branch-free.
std::uint8_t barrier(std::uint8_t v) {
  asm volatile("" : "+r"(v));
  return v;
}

// Visits all 32 bytes whatever it finds, so timing does not tell where the first difference lies.
// Both arrays are cleared, so callers hand in copies.
bool equal_and_wipe(std::array<std::uint8_t, 32>& a, std::array<std::uint8_t, 32>& b) {
  std::uint8_t acc = 1;
  for (std::size_t i = 0; i < 32; ++i) {
    const std::uint8_t diff = a[i] ^ b[i];
    // Yields 1 for equal bytes and 0 otherwise: diff 0 wraps to 0xffffffff, whose bit 8 is set,
    // while diff 5 becomes 4, which the shift reduces to 0.
    const std::uint8_t eq = static_cast<std::uint8_t>(1 & ((static_cast<unsigned>(diff) - 1) >> 8));
    acc &= barrier(eq);
  }
  acc = barrier(acc);
  wipe(a);
  wipe(b);
  return acc == 1;
}

}  // namespace

Result<Digest32, noise::NoiseError> pair_rendezvous(Cap cap, std::uint8_t major) {
  std::string text(pairing::labels::PREFIX);
  text += std::to_string(major);
  text += pairing::labels::RENDEZVOUS_SUFFIX;
  auto out = blake2s_keyed(cap, {label(text)});
  wipe(text);
  return out;
}

SecretArray<32> pair_proof_key(Cap cap) {
  // A 16-byte key is always accepted.
  auto d = blake2s_keyed(cap, {label(pairing::labels::PAIR_PROOF)});
  SecretArray<32> out{ByteView(*d)};
  wipe(*d);
  return out;
}

SecretArray<32> cap_proof(Bytes32View pair_proof_key, Bytes32View handshake_hash) {
  // A 32-byte key is within the range blake2s_keyed accepts, so the result is read unchecked.
  auto d = blake2s_keyed(pair_proof_key, {label(pairing::labels::CAP_PROOF), handshake_hash});
  SecretArray<32> out{ByteView(*d)};
  wipe(*d);
  return out;
}

Digest32 sas_commitment(Bytes32View inviter_nonce) {
  return blake2s({label(pairing::labels::SAS_COMMIT), inviter_nonce});
}

bool verify_cap_proof(Bytes32View pair_proof_key, Bytes32View handshake_hash, Bytes32View proof) {
  auto d = blake2s_keyed(pair_proof_key, {label(pairing::labels::CAP_PROOF), handshake_hash});
  if (!d) return false;
  std::array<std::uint8_t, 32> got;
  std::copy(proof.begin(), proof.end(), got.begin());
  return equal_and_wipe(*d, got);
}

bool verify_sas_commit(Bytes32View commitment, Bytes32View inviter_nonce) {
  auto want = sas_commitment(inviter_nonce);
  std::array<std::uint8_t, 32> got;
  std::copy(commitment.begin(), commitment.end(), got.begin());
  return equal_and_wipe(want, got);
}

std::string sas_digits(Bytes32View handshake_hash, Bytes32View joiner_nonce, Bytes32View inviter_nonce) {
  auto h = blake2s({label(pairing::labels::SAS), handshake_hash, joiner_nonce, inviter_nonce});
  std::uint64_t n = 0;
  // Reads the first 8 digest bytes as a big-endian number; both devices must do the same to show
  // equal digits.
  for (std::size_t i = 0; i < 8; ++i) n = (n << 8) | h[i];
  wipe(h);
  char buf[8];
  // Leading zeros are kept: n = 5000042 gives "000042". Six digits and the terminator fit in buf.
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(n % 1000000));
  return std::string(buf, 6);
}

}  // namespace vantor::crypto
