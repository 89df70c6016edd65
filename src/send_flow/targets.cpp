/*
 * Picks a device by scanning the snapshot's peers; both lookups end in the same running-and-online
 * test, so neither returns an offline device.
 */
#include "send_flow/targets.hpp"

namespace brindlex::send_flow {
namespace ev = engine_view;

std::optional<std::string> online_target(const ev::EngineSnapshot& snap, std::string_view peer) {
  if (snap.phase != ev::Phase::running) return std::nullopt;
  for (const auto& p : snap.peers)
    if (p.peer_id == peer && ev::is_online(p)) return std::string(peer);
  return std::nullopt;
}

std::optional<std::string> resolve_target(const ev::EngineSnapshot& snap, const std::optional<std::string>& def) {
  if (def) return online_target(snap, *def);
  const ev::Peer* only = nullptr;
  int paired = 0;
  for (const auto& p : snap.peers)
    if (ev::is_paired(p) && ++paired == 1) only = &p;
  // With two paired devices the count reaches 2 and nothing is picked; at exactly 1, only is set,
  // so the dereference below is valid.
  if (paired != 1) return std::nullopt;
  return online_target(snap, only->peer_id);
}

bool is_peer_id(std::string_view t) {
  if (t.size() != 32) return false;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  return true;
}

}  // namespace brindlex::send_flow
