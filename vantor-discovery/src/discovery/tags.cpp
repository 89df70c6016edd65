/*
 * Turns announcements into Found and Lost events in two stages. ExpectedTags derives the tags of
 * the known peers and maps a received tag to a peer id; FoundTable remembers which instance
 * belongs to which peer and reports Lost once a peer's last instance goes. Both work on the time
 * passed in, so the hourly cache follows the caller's clock.
 */
#include "discovery/tags.hpp"

#include <algorithm>

#include "crypto/derive.hpp"
#include "discovery/announcement.hpp"

namespace vantor::discovery::service {

namespace {
// Differences are gathered over the full length, so the time taken doesn't tell where the first
// mismatch is; only a different length returns early.
bool same_tag(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}
}  // namespace

void ExpectedTags::refresh(std::uint64_t hour) {
  if (cache_hour_ == hour) return;
  tags_.clear();
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    // Neighbouring hours tolerate clocks that disagree: at hour 500 the tags of 499, 500 and 501
    // are kept. Hour 0 starts at 0, as subtracting would wrap round.
    for (std::uint64_t g = hour == 0 ? 0 : hour - 1; g <= hour + 1; ++g) {
      auto tag = crypto::mdns_label(peers_[i].secret.reveal(), g);
      if (tag) tags_.emplace_back(i, std::move(*tag));
    }
  }
  cache_hour_ = hour;
}

std::vector<std::string> ExpectedTags::current(std::uint64_t now_unix_secs) {
  refresh(now_unix_secs / 3600);
  std::vector<std::string> out;
  for (const auto& [index, tag] : tags_) out.push_back(tag);
  return out;
}

std::optional<std::string> ExpectedTags::lookup(std::string_view received, std::uint64_t now_unix_secs) {
  refresh(now_unix_secs / 3600);
  std::optional<std::size_t> match;
  for (const auto& [index, tag] : tags_) {
    const bool hit = same_tag(tag, received);  // every tag is looked at, match or not
    // The first match wins, so of two peers with the same secret the earlier in the list is
    // reported.
    if (hit && !match) match = index;
  }
  if (!match || *match >= peers_.size()) return std::nullopt;
  return peers_[*match].peer_id;
}

bool ExpectedTags::has_peer(std::string_view peer_id) const {
  return std::any_of(peers_.begin(), peers_.end(), [&](const PeerSecret& p) { return p.peer_id == peer_id; });
}

std::optional<std::string> FoundTable::peer_of(const std::string& instance) const {
  auto it = found_.find(instance);
  if (it == found_.end()) return std::nullopt;
  return it->second;
}

void FoundTable::forget(const std::string& instance, std::vector<DiscoveryEvent>& out) {
  auto it = found_.find(instance);
  if (it == found_.end()) return;
  std::string peer = std::move(it->second);
  found_.erase(it);
  // With instances a and b of one peer, forgetting a reports nothing; forgetting b then reports
  // Lost.
  const bool still_seen =
      std::any_of(found_.begin(), found_.end(), [&](const auto& entry) { return entry.second == peer; });
  if (!still_seen) out.emplace_back(event::Lost{std::move(peer)});
}

std::vector<DiscoveryEvent> FoundTable::update_found(const std::string& instance) {
  std::vector<DiscoveryEvent> out;
  forget(instance, out);
  return out;
}

std::vector<DiscoveryEvent> FoundTable::handle_browse(const ResolvedAnnouncement& a, std::string_view own_label,
                                                      ExpectedTags& tags, std::uint64_t now_unix_secs) {
  std::vector<DiscoveryEvent> out;
  if (a.name == own_label) return out;
  auto valid = validate_service(a);
  if (!valid) {
    forget(a.name, out);
    return out;
  }
  auto peer = tags.lookup(valid->tag, now_unix_secs);
  // A recorded instance that now carries an unknown tag is dropped too, not left under its old
  // peer.
  if (!peer) {
    forget(a.name, out);
    return out;
  }
  auto known = found_.find(a.name);
  const bool renewed = known != found_.end() && known->second == *peer;
  if (!renewed) {
    // This may put Lost for the old peer ahead of the Found below. It also invalidates known and
    // frees a slot, so the limit check then passes.
    if (known != found_.end()) forget(a.name, out);  // the name moved to another peer
    if (found_.size() >= MAX_FOUND) {
      auto same = std::find_if(found_.begin(), found_.end(), [&](const auto& e) { return e.second == *peer; });
      if (same == found_.end()) return out;  // full, and nothing of this peer to replace
      // No Lost here: the same peer is reported Found just below, under its new instance.
      found_.erase(same);
    }
  }
  found_[a.name] = *peer;
  event::Found found{*peer, {}};
  for (auto ip : valid->addresses) {
    ip.port = valid->port;
    ip.scope_id = 0;
    found.addresses.push_back(ip);
  }
  // Sent for a renewed instance as well, so changed addresses or a new port reach the engine.
  out.emplace_back(std::move(found));
  return out;
}

std::vector<DiscoveryEvent> FoundTable::replace_peers(ExpectedTags& tags, std::vector<PeerSecret> peers) {
  // The fresh object has no cached hour, so the next lookup derives the tags anew.
  tags = ExpectedTags(std::move(peers));
  // Names are collected first because forget erases from the map this loop walks.
  std::vector<std::string> gone;
  for (const auto& [instance, peer] : found_)
    if (!tags.has_peer(peer)) gone.push_back(instance);
  std::vector<DiscoveryEvent> out;
  for (const auto& instance : gone) forget(instance, out);
  return out;
}

}  // namespace vantor::discovery::service
