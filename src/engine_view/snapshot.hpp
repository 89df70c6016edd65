#pragma once
// The engine as the tray, the send flow and the notifications see it: the fields of the
// bridge's snapshot that they read, nothing else. The bridge fills one of these from its
// own view model on every change and hands it over; these modules never reach the engine.
// Names and free texts here come from peers (device names) and are not cleaned yet.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brindlex::engine_view {

enum class Phase : std::uint8_t { starting, running, failed };
enum class Mode : std::uint8_t { embedded, attached };
enum class Connection : std::uint8_t { connected, reconnecting };
enum class PeerState : std::uint8_t { trusted, revoked, needs_repair };
enum class Link : std::uint8_t { offline, connecting, direct, relay };
enum class Condition : std::uint8_t { key_store_unreachable, storage_failure, clipboard_backend_failed };
enum class PairingState : std::uint8_t { waiting, dialing, bound, sas, confirmed };
enum class ClipboardMode : std::uint8_t { none, event_driven, polling };

struct Peer {
  std::string peer_id;  // 32 characters as the engine gave it
  std::string name;
  PeerState state = PeerState::trusted;
  Link link = Link::offline;

  bool operator==(const Peer&) const = default;
};

struct Pairing {
  std::string handle;
  PairingState state = PairingState::waiting;
  std::optional<std::string> remote_name;

  bool operator==(const Pairing&) const = default;
};

struct Settings {
  bool clipboard_sync = false;

  bool operator==(const Settings&) const = default;
};

struct ClipboardStatus {
  ClipboardMode mode = ClipboardMode::none;

  bool operator==(const ClipboardStatus&) const = default;
};

// An incoming offer waiting for the user's answer.
struct PendingOffer {
  std::string peer_id;
  std::array<std::uint8_t, 16> transfer_id{};

  bool operator==(const PendingOffer&) const = default;
};

struct EngineSnapshot {
  Phase phase = Phase::starting;
  std::optional<Mode> mode;
  Connection connection = Connection::connected;
  std::vector<Peer> peers;  // in the bridge's order
  std::vector<Condition> conditions;
  std::uint32_t active_transfers = 0;
  std::vector<Pairing> pairings;
  std::optional<Settings> settings;        // absent until known
  std::optional<ClipboardStatus> clipboard;
  std::vector<PendingOffer> pending_offers;

  bool operator==(const EngineSnapshot&) const = default;
};

// A peer is paired when trusted, and online when paired and reachable now.
inline bool is_paired(const Peer& p) { return p.state == PeerState::trusted; }
inline bool is_online(const Peer& p) { return is_paired(p) && (p.link == Link::direct || p.link == Link::relay); }

}  // namespace brindlex::engine_view
