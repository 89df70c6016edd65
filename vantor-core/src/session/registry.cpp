/*
 * Keeps a list of dial registrations per peer, in the order their ids were handed out. insert
 * appends an unchosen entry, others_of collapses the list to one chosen entry, and sessions_of
 * clears out the unchosen ones. The map has no lock of its own, so callers must serialise access.
 */
#include "session/registry.hpp"

#include <algorithm>

namespace vantor::session::hub {

Registry::Inserted Registry::insert(const std::string& peer, bool already_connected) {
  // The check precedes the increment, so a refusal leaves the counter alone. Its id 0 cannot be
  // mistaken for a registration, since the first one gets 1.
  if (already_connected) return {true, 0};
  ++counter_;
  peers_[peer].push_back({counter_, false});
  return {false, counter_};
}

std::optional<std::vector<std::uint64_t>> Registry::others_of(const std::string& peer, std::uint64_t id) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  auto& list = it->second;
  auto own = std::find_if(list.begin(), list.end(), [&](const Registration& r) { return r.id == id; });
  if (own == list.end()) return std::nullopt;
  if (std::any_of(list.begin(), list.end(), [](const Registration& r) { return r.chosen; })) {
    // Another dial already won; the list stays even when it becomes empty.
    list.erase(own);
    return std::nullopt;
  }
  std::vector<std::uint64_t> others;
  // Collected before assign replaces the list: with 4, 5 and 6 registered and id 5, the caller
  // gets 4 and 6 and the list holds 5 alone.
  for (const auto& r : list)
    if (r.id != id) others.push_back(r.id);
  list.assign(1, Registration{id, true});
  return others;
}

std::vector<std::uint64_t> Registry::sessions_of(const std::string& peer) {
  std::vector<std::uint64_t> out;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return out;
  auto& list = it->second;
  for (const auto& r : list)
    if (!r.chosen) out.push_back(r.id);
  std::erase_if(list, [](const Registration& r) { return !r.chosen; });
  if (list.empty()) peers_.erase(it);
  return out;
}

void Registry::remove(const std::string& peer, std::uint64_t id) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  std::erase_if(it->second, [&](const Registration& r) { return r.id == id; });
  if (it->second.empty()) peers_.erase(it);
}

const std::vector<Registration>* Registry::of(const std::string& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second;
}

}  // namespace vantor::session::hub
