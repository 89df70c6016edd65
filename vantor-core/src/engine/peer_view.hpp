#pragma once
// How the engine API shows a stored peer: its fingerprint (computed afresh), names in
// NFC, and the live link state from the link table.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/peer_links.hpp"
#include "protocol/api_records.hpp"

namespace vantor::engine {

// The stored fields of a peer that its view shows.
struct StoredPeer {
  std::string peer_id;
  std::array<std::uint8_t, 32> static_public{};
  std::string display_name;
  std::optional<std::string> alias;
  protocol::api::PeerStatus status = protocol::api::PeerStatus::trusted;
  std::int64_t paired_at = 0;
  std::optional<std::int64_t> last_seen_at;
  protocol::api::PeerPolicy policy;
  std::uint8_t platform = protocol::api::PLATFORM_UNKNOWN;
};

// Offline without an entry; connecting while only a dial runs; relay when every live
// session is relayed, else direct. A poisoned table is still read.
protocol::api::PeerLink presence_of(peer_links::PeerLinks& links, std::string_view peer_id);

// The alias when set, else the display name; NFC.
std::string peer_display_name(const StoredPeer& peer);

protocol::api::PeerRecord peer_view(peer_links::PeerLinks& links, const StoredPeer& peer);

// How a device is named during the SAS comparison: its announced name, else the first
// 8 characters of its peer id.
std::string peer_id_text(const std::optional<std::string>& announced_name,
                         const std::array<std::uint8_t, 32>& static_public);

}  // namespace vantor::engine
