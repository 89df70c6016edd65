#pragma once
// Small engine snapshots for the tray and send-flow tests.
#include <string>

#include "engine_view/snapshot.hpp"

namespace brindlex::testing {
namespace ev = engine_view;

// A 32-character peer id made of one repeated letter: "aaaa…".
inline std::string pid(char c) { return std::string(32, c); }

inline ev::Peer peer(char id, std::string name, ev::Link link = ev::Link::direct,
                     ev::PeerState state = ev::PeerState::trusted) {
  return {pid(id), std::move(name), state, link};
}

inline ev::EngineSnapshot running(std::vector<ev::Peer> peers = {}) {
  ev::EngineSnapshot s;
  s.phase = ev::Phase::running;
  s.mode = ev::Mode::embedded;
  s.peers = std::move(peers);
  return s;
}

}  // namespace brindlex::testing
