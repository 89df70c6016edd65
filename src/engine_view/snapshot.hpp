#pragma once
// The engine as the desktop sees it: the bridge's view model. The bridge keeps one
// EngineSnapshot behind its view-model mutex and hands copies to the page (as
// "engine-state"), the tray, the send flow and the notifications; none of them reach
// the engine themselves. A default-constructed snapshot is the starting one.
// Names and free texts here come from peers (device names) and are not cleaned yet.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
enum class ClipboardReason : std::uint8_t { no_backend, no_session, unsupported_session, backend_error };
enum class PairingRole : std::uint8_t { inviter, joiner };
enum class RelayClass : std::uint8_t { not_found, unreachable, tls_failure, token_refused, relay_error, timeout, handshake };
enum class RelayLink : std::uint8_t { not_configured, disconnected, connected };
enum class RelayReason : std::uint8_t { unreachable, tls_failure, token_refused, relay_error };
enum class ProvisionState : std::uint8_t { ok, renewing, rate_limited, issuance_off, failed, busy };
enum class PeerClipboard : std::uint8_t { both, send_only, receive_only, off };
enum class AcceptMode : std::uint8_t { ask, automatic, deny };  // "auto" on the page

// Why no engine is available; the page's `failure`.
enum class FailureKind : std::uint8_t {
  state_locked, already_running, ipc_version, endpoint_not_owned, engine_unavailable,
  config_invalid, key_store_unreachable, storage_failure, start_failed,
};
// Which state problem was found; numbers outside the list have no name (null).
enum class RecoveryHint : std::uint8_t {
  locked, newer_state, key_store_unreachable, key_file_too_open, key_file_not_selected, entry_missing,
  state_key_mismatch, entry_malformed, state_damaged, foreign_state, config_invalid, not_about_state, other,
};
inline constexpr std::uint8_t RECOVERY_HINT_COUNT = 13;
// answered: the password prompt that was up has been answered or closed since.
enum class KeyStoreWait : std::uint8_t { no_answer, prompting, answered };

struct StartFailure {
  FailureKind kind = FailureKind::start_failed;
  std::string code{};  // upper-case wire name, "E_STATE_LOCKED"
  std::optional<std::string> detail{};
  std::optional<std::uint8_t> recovery{};  // a RecoveryHint number; absent or unnamed: null
  bool reset_candidate = false;
  // The system key store could not be reached on a first start (no state.db yet) and
  // nothing chose it explicitly: the key file may be chosen instead.
  bool key_file_offered = false;
  // The system key store was not reached, while a key file lies beside state.db and
  // config.toml names no store: the device may keep its keys in that file.
  bool key_file_beside = false;
  // The system key store was asked and did not answer in time; prompting: it waits on
  // its own password prompt (a new or locked keyring) in another window.
  std::optional<KeyStoreWait> key_store_wait{};
  // What stopped the start was a full disk (or a used-up quota) where the data is kept.
  bool disk_full = false;

  bool operator==(const StartFailure&) const = default;
};

struct OwnIdentity {
  std::string name{};
  std::string peer_id{};
  std::optional<std::string> fingerprint{};
  std::optional<std::string> listen{};  // "0.0.0.0:47017"

  bool operator==(const OwnIdentity&) const = default;
};

struct PeerPolicyView {
  AcceptMode accept_mode = AcceptMode::ask;
  std::optional<std::uint64_t> max_file_size{};         // none: no limit
  std::optional<std::uint64_t> max_incomplete_bytes{};  // none: no limit
  std::uint32_t max_pending_transfers = 8;
  bool clip_send = false;
  bool clip_receive = false;

  bool operator==(const PeerPolicyView&) const = default;
};

struct Peer {
  std::string peer_id{};  // 32 characters as the engine gave it
  std::string name{};
  PeerState state = PeerState::trusted;
  Link link = Link::offline;
  std::optional<std::uint64_t> last_seen_at{};
  PeerClipboard clipboard = PeerClipboard::off;
  std::string fingerprint{};
  std::uint64_t paired_at = 0;
  PeerPolicyView policy{};
  std::optional<std::string> device_name{};
  std::optional<std::string> alias{};
  std::optional<std::uint8_t> platform{};  // wire number; platform_name() for the page

  bool operator==(const Peer&) const = default;
};

struct Pairing {
  std::string handle{};  // 32 lowercase hex characters
  PairingState state = PairingState::waiting;
  std::optional<std::string> remote_name{};
  PairingRole role = PairingRole::inviter;
  std::optional<std::uint64_t> expires_at{};
  std::optional<std::uint64_t> decision_deadline{};
  std::optional<std::string> sas{};
  std::optional<std::string> remote_fingerprint{};
  std::optional<RelayClass> relay_class{};  // left out of the page's object when absent

  bool operator==(const Pairing&) const = default;
};

struct RelayView {
  std::string url{};
  bool shared = false;
  bool connected = false;
  std::optional<std::string> supplied_by{};
  std::optional<RelayReason> reason{};
  std::optional<ProvisionState> provision{};

  bool operator==(const RelayView&) const = default;
};

// The engine's run-time settings; the defaults are the fresh view the bridge builds
// before it applies what the engine reported.
struct Settings {
  bool clipboard_sync = true;
  std::uint64_t max_clipboard_size = 262'144;
  bool show_source_device = true;
  bool deliver_latest_on_reconnect = false;
  std::uint64_t min_free_space_margin = 1'073'741'824;
  std::optional<std::string> incoming_dir{};
  bool incoming_dir_fixed = false;

  bool operator==(const Settings&) const = default;
};

struct ClipboardStatus {
  ClipboardMode mode = ClipboardMode::none;
  bool apply = false;
  std::optional<ClipboardReason> reason{};
  std::optional<bool> concealed{};

  bool operator==(const ClipboardStatus&) const = default;
};

// An incoming offer waiting for the user's answer.
struct PendingOffer {
  std::string peer_id{};
  std::array<std::uint8_t, 16> transfer_id{};
  std::string file_name{};
  std::uint64_t size = 0;

  bool operator==(const PendingOffer&) const = default;
};

inline constexpr std::size_t ENDED_PAIRINGS_KEPT = 16;

struct EngineSnapshot {
  Phase phase = Phase::starting;
  std::optional<Mode> mode{};
  Connection connection = Connection::connected;
  std::vector<Peer> peers{};  // in the bridge's order
  std::vector<Condition> conditions{};
  std::uint32_t active_transfers = 0;
  std::vector<Pairing> pairings{};
  std::optional<Settings> settings{};        // absent until known
  std::optional<ClipboardStatus> clipboard{};
  std::vector<PendingOffer> pending_offers{};
  std::uint64_t revision = 0;
  std::optional<StartFailure> failure{};
  std::uint32_t reconnect_attempt = 0;
  std::string platform = "linux";
  bool in_app_update = true;
  std::optional<OwnIdentity> own{};
  std::optional<std::string> engine_version{};
  RelayLink relay = RelayLink::not_configured;
  std::vector<RelayView> relays{};
  // Handles of the pairings that ended most recently, oldest first; their late records
  // are left out of `pairings`. Never shown to the page.
  std::vector<std::string> ended_pairings{};

  // Every field, revision included.
  bool operator==(const EngineSnapshot&) const = default;
  // Every field but revision: a change that leaves this equal announces nothing.
  bool same_content(const EngineSnapshot& o) const;
};

inline bool EngineSnapshot::same_content(const EngineSnapshot& o) const {
  EngineSnapshot a = *this;
  a.revision = o.revision;
  return a == o;
}

// A peer is paired when trusted, and online when paired and reachable now.
inline bool is_paired(const Peer& p) { return p.state == PeerState::trusted; }
inline bool is_online(const Peer& p) { return is_paired(p) && (p.link == Link::direct || p.link == Link::relay); }

// The page's names; none for a number outside the list (written as null).
inline std::optional<std::string_view> platform_name(std::uint8_t platform) {
  constexpr std::string_view names[] = {"unknown", "linux", "windows", "macos", "android", "ios", "web", "androidtv"};
  if (platform < std::size(names)) return names[platform];
  return std::nullopt;
}

}  // namespace brindlex::engine_view
