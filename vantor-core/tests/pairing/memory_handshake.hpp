#pragma once
// The two transports of one XX handshake run in memory, for tests of what is sent
// over a session without a network.
#include <cstdint>
#include <optional>
#include <utility>

#include "noise/noise.hpp"

namespace vantor::pairing::testing {

inline noise::PrivateKey key_of(std::uint8_t b) {
  noise::PrivateKey k;
  for (auto& x : k.reveal_mut()) x = b;
  return k;
}

// Initiator first, responder second.
inline std::pair<noise::Transport, noise::Transport> transports() {
  auto i = noise::new_handshake(noise::Pattern::XX, noise::Role::initiator, key_of(1), std::nullopt);
  auto r = noise::new_handshake(noise::Pattern::XX, noise::Role::responder, key_of(2), std::nullopt);
  auto m1 = i->write_message({});
  (void)r->read_message(*m1);
  auto m2 = r->write_message({});
  (void)i->read_message(*m2);
  auto m3 = i->write_message({});
  (void)r->read_message(*m3);
  return {*std::move(*i).into_transport(), *std::move(*r).into_transport()};
}

}  // namespace vantor::pairing::testing
