#pragma once
// Hourly rendezvous tokens: how two paired devices find each other at a relay without
// telling it who they are. A token is keyed BLAKE2s under the pair's rendezvous key
// over label || direction byte || hour (u64 big-endian). The listener registers the
// tokens of hours h-1, h and h+1; the dialer presents the one of its own hour, so the
// two meet as long as their clocks are less than about an hour apart.
//
// Trust: the configuration comes from our own state.db; peer ids are our own texts.
// Every token and key copy here wipes itself on release.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/derive.hpp"
#include "protocol/relay_control.hpp"
#include "store/relays.hpp"
#include "util/bytes.hpp"

namespace vantor::engine::relay {

using RendezvousToken = protocol::relay::Token;
using TokenList = std::vector<RendezvousToken>;

// Whole hours since 1970-01-01 UTC; 0 for a time before 1970.
std::uint64_t rendezvous_hour(std::int64_t unix_seconds);
// The hour of the system clock now.
std::uint64_t rendezvous_hour_now();

// 1 when the listener's id is bytewise greater than or equal to the dialer's, else 0.
std::uint8_t direction_byte(std::string_view listener_id, std::string_view dialer_id);

// None when the key is not 16 to 32 bytes long.
std::optional<RendezvousToken> rendezvous_token(ByteView key, std::uint8_t direction, std::uint64_t hour);

// The listening side's tokens for one peer: hours h-1, h, h+1 (saturating), in that
// order; a hash that fails is left out.
TokenList rendezvous_tokens(std::string_view own_id, std::string_view other_id, ByteView key, std::uint64_t hour);

// One relay to try when dialling through relays.
struct DialRelay {
  std::string url;
  SecretBytes access_token;
};

// What the dialer needs to reach a peer through relays: where to try, in order, and
// the one token of the current hour.
struct DialTarget {
  std::vector<DialRelay> relays;
  RendezvousToken token;
};

// The relays to try for `target`: the relay it supplied first, then ours in
// configuration order; the same URL may come twice.
std::vector<DialRelay> dial_relays(const store::RelayConfiguration& config, std::string_view target);

// None when the target has no rendezvous key, there is no relay to try, or the hash
// fails. `config` is the configuration after the supplied-relay host filter.
std::optional<DialTarget> dial_token(crypto::StaticKey own_static_public, std::string_view target,
                                     const store::RelayConfiguration& config);
// The same at a given hour.
std::optional<DialTarget> dial_token_at(crypto::StaticKey own_static_public, std::string_view target,
                                        const store::RelayConfiguration& config, std::uint64_t hour);

}  // namespace vantor::engine::relay
