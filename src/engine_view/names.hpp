#pragma once
// What tells one of this user's devices apart where its name is shown: a device whose name
// another listed device has too carries its fingerprint's first group beside the name. The
// page keeps the same rule (tellApart in web/src/format.js); both run one table of cases,
// testdata/namesakes.json. Names come from peers: the caller still cleans them for its place.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_view/snapshot.hpp"

namespace brindlex::engine_view {

// The fingerprint's first group, upper case, when another device that is not revoked has
// the same name; empty while the name is its own. A revoked device is no longer one of this
// user's: it makes nobody a namesake, though it is told apart from a listed one.
inline std::string namesake_tag(const std::vector<Peer>& peers, const Peer& peer) {
  const bool twin = std::any_of(peers.begin(), peers.end(), [&](const Peer& q) {
    return q.peer_id != peer.peer_id && q.state != PeerState::revoked && q.name == peer.name;
  });
  if (!twin) return {};
  std::string tag = peer.fingerprint.substr(0, 8);
  for (auto& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return tag;
}

struct ShownName {
  std::string name;
  std::string tag;  // empty while the name is its own
  bool operator==(const ShownName&) const = default;
};

// The name and tag of the first listed peer with this id; none when no peer has it.
inline std::optional<ShownName> shown_name(const EngineSnapshot& snap, std::string_view peer_id) {
  for (const auto& p : snap.peers)
    if (p.peer_id == peer_id) return ShownName{p.name, namesake_tag(snap.peers, p)};
  return std::nullopt;
}

}  // namespace brindlex::engine_view
