#pragma once
// What devices show and exchange about each other, derived by domain-separated BLAKE2s
// from a static public key or a shared secret. The labels must be the same on every
// device; changing one makes this build a stranger to all others.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "noise/error.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::crypto {

constexpr std::string_view PEER_ID_LABEL = "vantor/peer-id/v1.00";
constexpr std::string_view FINGERPRINT_LABEL = "vantor/fingerprint/v1.00";
constexpr std::string_view MDNS_LABEL = "vantor/mdns/v1.00";
// Opens every relay rendezvous token; both devices of a pair must hash the same text.
constexpr std::string_view relay_rendezvous_label = "vantor/relay-rv/v1.00";
static_assert(PEER_ID_LABEL.size() == 20 && FINGERPRINT_LABEL.size() == 24 && MDNS_LABEL.size() == 17);
static_assert(relay_rendezvous_label.size() == 21);

using StaticKey = std::span<const std::uint8_t, 32>;

// 32 characters of lower-case base32: the first 20 bytes of the labelled hash.
std::string peer_id(StaticKey static_public);
// 32 lower-case hex characters: the first 16 bytes of the labelled hash.
std::string fingerprint(StaticKey static_public);
// 16 characters of lower-case base32 for the given hour (Unix seconds / 3600).
Result<std::string, noise::NoiseError> mdns_label(ByteView discovery_secret, std::uint64_t hour);

}  // namespace vantor::crypto
