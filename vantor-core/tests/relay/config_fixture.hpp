/*
 * Builds keys, peer ids, relays and rendezvous keys from a single fill byte, so that a test can
 * name a whole secret by one number and recognise it again in the result.
 */
#pragma once
// Small builders for relay configurations as the store would hand them out.
#include <array>
#include <cstdint>
#include <string>

#include "crypto/derive.hpp"
#include "store/relays.hpp"

namespace vantor::relay_testing {

inline std::array<std::uint8_t, 32> static_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return k;
}

// Runs the real derivation, so the same fill gives the same id wherever a test needs it.
inline std::string id_of(std::uint8_t fill) {
  const auto k = static_key(fill);
  return crypto::peer_id(crypto::StaticKey(k));
}

inline store::ConfiguredRelay own_relay(std::string url, std::uint8_t token_fill, bool shared = false,
                                        bool provisioned = false) {
  return store::ConfiguredRelay{std::move(url), SecretBytes(Bytes(32, token_fill)), shared, provisioned, std::nullopt};
}

// Wraps an ordinary relay entry, neither shared nor provisioned, under the peer that supplied it.
inline store::PeerRelay supplied_relay(std::string peer, std::string url, std::uint8_t token_fill) {
  return store::PeerRelay{std::move(peer), own_relay(std::move(url), token_fill)};
}

inline store::PeerRendezvousKey key_of(std::string peer, std::uint8_t fill) {
  return store::PeerRendezvousKey{std::move(peer), store::SecretKey32(Bytes(32, fill))};
}

}  // namespace vantor::relay_testing
