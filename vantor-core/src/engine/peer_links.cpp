/*
 * Updates and reads the link table for sessions and dials. The writers change an entry inside an
 * inner block and notify after it, so the table's mutex is already released when a woken task
 * comes to read the table.
 */
#include "engine/peer_links.hpp"

namespace vantor::engine::peer_links {

void session_up(PeerLinks& t, std::string_view peer_id, std::uint64_t session_id, bool relayed) {
  {
    auto held = t.links.lock_ignoring_poison();
    auto it = held->find(peer_id);
    if (it == held->end()) it = held->emplace(std::string(peer_id), PeerLinkEntry{}).first;
    // Both are sets, so reporting the same session twice counts it once.
    it->second.sessions.insert(session_id);
    if (relayed) it->second.relayed.insert(session_id);
  }
  t.notify_change();
}

void session_down(PeerLinks& t, std::string_view peer_id, std::uint64_t session_id) {
  {
    auto held = t.links.lock_ignoring_poison();
    if (auto it = held->find(peer_id); it != held->end()) {
      auto& e = it->second;
      e.sessions.erase(session_id);
      e.relayed.erase(session_id);
      // A running dial keeps the entry; set_dialing then removes it when the dial ends without a
      // session.
      if (e.sessions.empty() && !e.dialing) held->erase(it);
    }
  }
  t.notify_change();
}

bool set_dialing(PeerLinks& t, std::string_view peer_id, bool dialing) {
  bool changed = false;
  {
    auto held = t.links.lock_ignoring_poison();
    auto it = held->find(peer_id);
    if (it != held->end()) {
      // Setting the value already held is no change and wakes nobody; nor does clearing the flag
      // of a peer without an entry.
      changed = it->second.dialing != dialing;
      it->second.dialing = dialing;
      if (!dialing && it->second.sessions.empty()) held->erase(it);
    } else if (dialing) {
      held->emplace(std::string(peer_id), PeerLinkEntry{{}, {}, true});
      changed = true;
    }
  }
  if (changed) t.notify_change();
  return changed;
}

bool has_session(PeerLinks& t, std::string_view peer_id) {
  auto held = t.links.lock_ignoring_poison();
  auto it = held->find(peer_id);
  return it != held->end() && !it->second.sessions.empty();
}

std::size_t connected_peers(PeerLinks& t) {
  auto held = t.links.lock_ignoring_poison();
  std::size_t n = 0;
  for (const auto& [id, e] : *held) n += e.sessions.empty() ? 0 : 1;
  return n;
}

}  // namespace vantor::engine::peer_links
