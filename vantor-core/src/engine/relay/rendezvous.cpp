/*
 * Derives the hourly tokens by which two peers sharing a key find each other at a relay. The
 * listening side builds tokens for three neighbouring hours, the dialing side one for its current
 * hour, and both must reach the same direction byte for a token to match.
 */
#include "engine/relay/rendezvous.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>

#include "crypto/hash.hpp"

namespace vantor::engine::relay {

std::uint64_t rendezvous_hour(std::int64_t unix_seconds) {
  // Whole hours, rounded down: 7199 gives 1 and 7200 gives 2.
  return unix_seconds < 0 ? 0 : static_cast<std::uint64_t>(unix_seconds) / 3600;
}

std::uint64_t rendezvous_hour_now() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return rendezvous_hour(static_cast<std::int64_t>(ts.tv_sec));
}

// Both sides must pass the ids in the same roles. Two different ids give opposite bytes when the
// roles swap, so each direction has its own tokens; equal ids give 1.
std::uint8_t direction_byte(std::string_view listener_id, std::string_view dialer_id) {
  // string_view compares as unsigned bytes (char_traits<char>::compare), a prefix first.
  return listener_id.compare(dialer_id) >= 0 ? 1 : 0;
}

std::optional<RendezvousToken> rendezvous_token(ByteView key, std::uint8_t direction, std::uint64_t hour) {
  // The hour is hashed as eight big-endian bytes, whatever the host's byte order: hour 258 ends in
  // 1, 2.
  std::array<std::uint8_t, 8> be{};
  for (int i = 7; i >= 0; --i) {
    be[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(hour & 0xff);
    hour >>= 8;
  }
  const std::array<std::uint8_t, 1> dir{direction};
  auto digest = crypto::blake2s_keyed(key, {as_bytes(crypto::relay_rendezvous_label), ByteView(dir), ByteView(be)});
  if (!digest) return std::nullopt;
  RendezvousToken out{ByteView(*digest)};
  wipe(*digest);
  return out;
}

TokenList rendezvous_tokens(std::string_view own_id, std::string_view other_id, ByteView key, std::uint64_t hour) {
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  const std::uint8_t dir = direction_byte(own_id, other_id);
  // Neighbouring hours let clocks differ: a dialer at hour 100 matches a listener at 99, 100 or
  // 101. The ends clamp instead of wrapping, so hour 0 gives 0, 0, 1 with a duplicate token.
  const std::array<std::uint64_t, 3> hours{hour == 0 ? 0 : hour - 1, hour, hour == MAX ? MAX : hour + 1};
  TokenList out;
  out.reserve(hours.size());
  for (auto h : hours) {
    // A failed derivation is left out, so the list can be shorter than three.
    if (auto t = rendezvous_token(key, dir, h)) out.push_back(std::move(*t));
  }
  return out;
}

std::vector<DialRelay> dial_relays(const store::RelayConfiguration& config, std::string_view target) {
  std::vector<DialRelay> out;
  // Relays the target supplied come first, then our own; a URL found in both is listed twice.
  for (const auto& supplied : config.peer_relays) {
    if (supplied.peer_id == target) out.push_back({supplied.relay.url, supplied.relay.access_token.clone()});
  }
  for (const auto& own : config.relays) out.push_back({own.url, own.access_token.clone()});
  return out;
}

std::optional<DialTarget> dial_token_at(crypto::StaticKey own_static_public, std::string_view target,
                                        const store::RelayConfiguration& config, std::uint64_t hour) {
  // No key for the target, or no relay to dial, means no dial target.
  const auto key = std::find_if(config.rendezvous_keys.begin(), config.rendezvous_keys.end(),
                                [&](const store::PeerRendezvousKey& k) { return k.peer_id == target; });
  if (key == config.rendezvous_keys.end()) return std::nullopt;
  auto relays = dial_relays(config, target);
  if (relays.empty()) return std::nullopt;
  const auto own_id = crypto::peer_id(own_static_public);
  // The target listens: its id against ours decides the byte, as it does on its side.
  auto token = rendezvous_token(key->key.reveal(), direction_byte(target, own_id), hour);
  if (!token) return std::nullopt;
  return DialTarget{std::move(relays), std::move(*token)};
}

std::optional<DialTarget> dial_token(crypto::StaticKey own_static_public, std::string_view target,
                                     const store::RelayConfiguration& config) {
  return dial_token_at(own_static_public, target, config, rendezvous_hour_now());
}

}  // namespace vantor::engine::relay
