#pragma once
// Small records shared by the sender, the effects record and the engine's tasks: the
// negotiated limits of one peer session, a source to hash, and an offer to put on a
// new stream. Plain values; no clock, no I/O.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "transfer/fs.hpp"

namespace vantor::transfer {

using TransferId = std::array<std::uint8_t, 16>;
using FileDigest = std::array<std::uint8_t, 32>;

// What one session allows, each the smaller of the two devices' values. The defaults
// are this device's own, which also stand for a session nobody registered.
struct PeerLimits {
  std::uint64_t message_limit = 1048576;
  std::uint64_t offer_slots = 4;
  std::uint64_t window = 67108864;
  bool resume = true;
  bool operator==(const PeerLimits&) const = default;
};

// One source to hash; the engine runs one hashing task per entry.
struct HashJob {
  std::string source_path;
  std::optional<std::filesystem::path> staging_dir;
  fs::FileHookPtr file_hook;
  TransferId transfer_id{};
};

// One OFFER the runner asks the hub to send on a new stream of the peer's session.
// `generation` names the in-flight entry that made it, so a late answer of the hub
// cannot touch a newer offer of the same transfer.
struct OfferEntry {
  std::string peer_id;
  std::string file_name;
  std::optional<std::string> media_type;
  TransferId transfer_id{};
  std::uint64_t file_size = 0;
  FileDigest file_hash{};
  std::uint32_t chunk_size = 0;
  bool resume = false;
  std::uint64_t generation = 0;
};

}  // namespace vantor::transfer
