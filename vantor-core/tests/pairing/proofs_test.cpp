/*
 * Pins the proof key, capability proof, commitment, SAS digits and rendezvous ids to fixed values,
 * then checks that the verifiers reject altered input. The tests share a few inputs made of
 * counting bytes whose ranges do not overlap, so an argument swapped or left out inside a
 * derivation changes its result.
 */
#include <gtest/gtest.h>

#include "crypto/pairing_proofs.hpp"
#include "util/encoding.hpp"

namespace vantor::crypto {
namespace {

// Expected values were computed once with Python's hashlib.blake2s (key= for the keyed
// ones) over the label bytes of pairing/labels.hpp, independently of this code.
template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t from) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(from + i);
  return a;
}
// The bytes run from 0 to 15 in CAP, 32 to 63 in T, 64 to 95 in NJ and 96 to 127 in NI.
const auto CAP = counting<16>(0);
const auto T = counting<32>(32);
const auto NJ = counting<32>(64);
const auto NI = counting<32>(96);

std::string hex_of(ByteView b) { return hex_encode(b); }

TEST(PairingProofs, DerivationsMatchAnIndependentComputation) {
  // This key feeds cap_proof below, so a fault in its derivation breaks both expectations. Look at
  // the first failure first.
  const auto key = pair_proof_key(CAP);
  EXPECT_EQ(hex_of(key.reveal()), "7299cd09bb0c6ee0aee9e55d8447a03a9c1c84a0e12d5a3b075a478d9f2d3681");
  EXPECT_EQ(hex_of(cap_proof(key.reveal(), T).reveal()),
            "cc66a137c247ba200382ddf3bcedeaaf17681f589a9004a754d711c571a208b9");
  EXPECT_EQ(hex_of(sas_commitment(NI)), "939ff934e09dbd1b3df5338ff787e502710f28dae0c08e3e4197db904ef4b919");
  EXPECT_EQ(sas_digits(T, NJ, NI), "456573");

  struct Case { std::uint8_t major; const char* id; };
  // One capability gives a different id for each major version. The row for 12 covers a number
  // with two decimal digits.
  const Case rendezvous[] = {
      {1, "33b162914ff2012974674fcc8aca3e45372231b24fbd081233cd3a09477e87bc"},
      {2, "cdb09f1623d72529064575c956f8a2554d6892bc93f2d718a812f80b7d48afed"},
      {12, "2ce21e2fbf280124e85f8e4d3af49f3154898b1fe4c8d299a773faa213a084b4"},
  };
  for (const auto& c : rendezvous) {
    SCOPED_TRACE(int{c.major});
    auto id = pair_rendezvous(CAP, c.major);
    ASSERT_TRUE(id);
    EXPECT_EQ(hex_of(*id), c.id);
  }
}

TEST(PairingProofs, SasDigitsKeepLeadingZerosAndTheArgumentOrder) {
  std::array<std::uint8_t, 32> ni{};
  // Bytes 30 and 31 hold 5 and 10, and 5 * 256 + 10 = 1290. The result 736 has to be padded to the
  // six characters 000736.
  ni[30] = 0x05;
  ni[31] = 0x0a;  // 1290: a nonce whose digits come out as 736
  EXPECT_EQ(sas_digits(T, NJ, ni), "000736");
  EXPECT_EQ(sas_digits(T, NI, NJ), "330127");  // the two nonces swapped
  EXPECT_NE(sas_digits(NJ, T, NI), sas_digits(T, NJ, NI));
}

TEST(PairingProofs, CapProofChecksTheKeyTheHashAndEveryByte) {
  const auto key = pair_proof_key(CAP);
  const auto proof = cap_proof(key.reveal(), T);
  std::array<std::uint8_t, 32> p{};
  std::copy(proof.reveal().begin(), proof.reveal().end(), p.begin());
  EXPECT_TRUE(verify_cap_proof(key.reveal(), T, p));
  // Flips one bit in the first, an inner and the last byte, which catches a comparison that skips
  // the start or stops short of byte 31.
  for (std::size_t at : {std::size_t{0}, std::size_t{17}, std::size_t{31}}) {
    auto bad = p;
    bad[at] ^= 1;
    EXPECT_FALSE(verify_cap_proof(key.reveal(), T, bad)) << at;
  }
  // Replayed into another handshake.
  EXPECT_FALSE(verify_cap_proof(key.reveal(), NJ, p));
  // A link whose capability was altered gives a key the inviter does not hold.
  auto other_cap = CAP;
  other_cap[0] ^= 0x80;
  const auto other_key = pair_proof_key(other_cap);
  std::array<std::uint8_t, 32> forged{};
  // Made over the same T as the genuine proof, so only the key can be the reason for the
  // rejection.
  auto fp = cap_proof(other_key.reveal(), T);
  std::copy(fp.reveal().begin(), fp.reveal().end(), forged.begin());
  EXPECT_FALSE(verify_cap_proof(key.reveal(), T, forged));
}

TEST(PairingProofs, CommitmentVerifiesOnlyItsOwnNonce) {
  const auto c = sas_commitment(NI);
  EXPECT_TRUE(verify_sas_commit(c, NI));
  EXPECT_FALSE(verify_sas_commit(c, NJ));
  auto bad = c;
  bad[31] ^= 1;
  EXPECT_FALSE(verify_sas_commit(bad, NI));
}

}  // namespace
}  // namespace vantor::crypto
