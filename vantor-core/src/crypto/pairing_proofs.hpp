#pragma once
// The derivations that bind a pairing to its one-use capability and to its handshake:
// the relay rendezvous id, the pair-proof key, the capability proof over the handshake
// hash, the commitment to the inviter's nonce and the six digits both users compare.
// The two checks compare in constant time and wipe their copies.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "crypto/hash.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::crypto {

using Cap = std::span<const std::uint8_t, 16>;
using Bytes32View = std::span<const std::uint8_t, 32>;

Result<Digest32, noise::NoiseError> pair_rendezvous(Cap cap, std::uint8_t major);
SecretArray<32> pair_proof_key(Cap cap);
SecretArray<32> cap_proof(Bytes32View pair_proof_key, Bytes32View handshake_hash);
Digest32 sas_commitment(Bytes32View inviter_nonce);

bool verify_cap_proof(Bytes32View pair_proof_key, Bytes32View handshake_hash, Bytes32View proof);
bool verify_sas_commit(Bytes32View commitment, Bytes32View inviter_nonce);
// The order (T, N_j, N_i) is part of the protocol: both roles pass it the same way.
std::string sas_digits(Bytes32View handshake_hash, Bytes32View joiner_nonce, Bytes32View inviter_nonce);

}  // namespace vantor::crypto
