/*
 * Builds the API's picture of a peer from its stored fields and the link table. The link state is
 * looked up at each call, so a record is a snapshot and must be rebuilt after a session or dial
 * changes.
 */
#include "engine/peer_view.hpp"

#include <algorithm>

#include "crypto/derive.hpp"
#include "util/unicode.hpp"

namespace vantor::engine {
namespace {

using protocol::api::PeerLink;

std::string nfc(std::string_view s) {
  auto n = unicode::to_nfc(s);
  return n ? std::move(*n) : std::string(s);  // stored names are valid UTF-8; keep as is otherwise
}

}  // namespace

PeerLink presence_of(peer_links::PeerLinks& links, std::string_view peer_id) {
  auto table = links.links.lock_ignoring_poison();
  auto it = table->find(peer_id);
  if (it == table->end()) return PeerLink::offline;
  const auto& e = it->second;
  // A live session counts over a running dial.
  if (e.sessions.empty()) return e.dialing ? PeerLink::connecting : PeerLink::offline;
  // Sessions is not empty here, which matters because all_of is true for an empty set. With
  // sessions 4 and 7, relayed holding only 4 gives direct; holding both gives relay.
  const bool all_relayed =
      std::all_of(e.sessions.begin(), e.sessions.end(), [&](std::uint64_t s) { return e.relayed.count(s) != 0; });
  return all_relayed ? PeerLink::relay : PeerLink::direct;
}

std::string peer_display_name(const StoredPeer& peer) {
  return nfc(peer.alias ? *peer.alias : peer.display_name);
}

protocol::api::PeerRecord peer_view(peer_links::PeerLinks& links, const StoredPeer& peer) {
  protocol::api::PeerRecord r;
  r.peer_id = peer.peer_id;
  r.name = peer_display_name(peer);
  r.status = peer.status;
  r.fingerprint = crypto::fingerprint(peer.static_public);
  // A negative time cast to unsigned would become a huge one, so paired_at falls to 0 and
  // last_seen_at stays unset.
  r.paired_at = peer.paired_at < 0 ? 0 : static_cast<std::uint64_t>(peer.paired_at);
  if (peer.last_seen_at && *peer.last_seen_at >= 0) r.last_seen_at = static_cast<std::uint64_t>(*peer.last_seen_at);
  // A revoked peer or one needing repair shows as offline even while a session is still in the
  // table.
  r.link = peer.status == protocol::api::PeerStatus::trusted ? presence_of(links, peer.peer_id) : PeerLink::offline;
  r.policy = peer.policy;
  r.display_name = nfc(peer.display_name);
  if (peer.alias) r.alias = nfc(*peer.alias);
  r.platform = peer.platform;
  return r;
}

std::string peer_id_text(const std::optional<std::string>& announced_name,
                         const std::array<std::uint8_t, 32>& static_public) {
  if (announced_name) return *announced_name;
  return crypto::peer_id(static_public).substr(0, 8);
}

}  // namespace vantor::engine
