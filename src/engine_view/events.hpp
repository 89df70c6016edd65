#pragma once
// What the engine bridge tells the rest of the desktop besides the snapshot: the
// payloads of its engine events and the sink that receives them. The bridge's host
// task calls the sink, one call at a time, in the order it saw the changes, never
// while it holds the view-model mutex; every argument is borrowed for the call only.
// Texts come from the engine and, through it, from peers (names, file names).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine_view/snapshot.hpp"

namespace brindlex::engine_view {

enum class TransferDirection : std::uint8_t { incoming, outgoing };
enum class TransferViewState : std::uint8_t {
  unknown, pending_accept, receiving, paused, verifying, completed, cancelled, failed,
  hashing, offered, sending, awaiting_verify, queued,
};
enum class PauseReason : std::uint8_t { user, space };

// One transfer as the page sees it ("engine-transfer", transfer_list).
struct TransferView {
  std::string transfer_id{};  // 32 lowercase hex characters
  TransferDirection direction = TransferDirection::incoming;
  std::string peer_id{};
  std::string file_name{};
  std::uint64_t file_size = 0;
  std::uint64_t offset = 0;
  TransferViewState state = TransferViewState::unknown;
  std::optional<std::string> reason{};  // wire name of the code that stopped it, or "E_UNKNOWN"
  bool has_path = false;              // a received file that can be revealed
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::uint64_t> expires_at{};
  bool sender_paused = false;
  bool receiver_paused = false;
  std::optional<PauseReason> pause_reason{};

  bool operator==(const TransferView&) const = default;
};

struct TransferProgress {
  std::string transfer_id{};  // 32 lowercase hex characters
  std::string peer_id{};
  bool incoming = false;
  std::uint64_t transferred = 0;
  std::uint64_t durable = 0;
  std::uint64_t rate = 0;

  bool operator==(const TransferProgress&) const = default;
};

// The new device of a pairing that succeeded.
struct PairingPeer {
  std::string peer_id{};
  std::string name{};
  AcceptMode accept_mode = AcceptMode::ask;
  bool clip_send = false;
  bool clip_receive = false;
  std::optional<std::uint8_t> platform{};  // wire number; platform_name() for the page

  bool operator==(const PairingPeer&) const = default;
};

struct PairingOutcome {
  std::string handle{};  // 32 lowercase hex characters
  bool success = false;
  std::optional<std::string> error{};  // wire name, or "error <n>"
  std::optional<PairingPeer> peer{};
  std::optional<RelayClass> relay_class{};

  bool operator==(const PairingOutcome&) const = default;
};

struct TransferChange {
  TransferView transfer{};
  bool offer = false;  // a new incoming offer

  bool operator==(const TransferChange&) const = default;
};

enum class ClipboardActivityKind : std::uint8_t { received, sent, not_sent };

// One row of the clipboard activity log (at most 20 are kept).
struct ClipboardActivity {
  std::uint64_t seq = 0;
  ClipboardActivityKind kind = ClipboardActivityKind::received;
  std::uint64_t at = 0;            // Unix ms
  std::vector<std::string> peers{};  // received: the sender; sent / notSent: the others
  std::uint32_t len = 0;
  std::optional<std::string> event_id{};  // 32 lowercase hex characters
  bool applied = false;
  std::optional<std::uint64_t> limit{};  // notSent: this device's size limit

  bool operator==(const ClipboardActivity&) const = default;
};

// For a desktop notification of received text that went onto the clipboard.
struct ClipboardNotice {
  std::optional<std::string> device_name{};
  std::uint32_t len = 0;

  bool operator==(const ClipboardNotice&) const = default;
};

// The desktop's receiver of engine news. Implementations must not call back into the
// bridge's request functions and wait on them from inside a call: the host task that
// calls them is the one that would answer.
class EngineEventSink {
 public:
  virtual ~EngineEventSink() = default;
  // "engine-state"; then the tray, update notice and default target refresh.
  virtual void state_changed(const EngineSnapshot& snapshot) = 0;
  // "engine-transfer-progress"
  virtual void transfer_progress(const TransferProgress& progress) = 0;
  // "engine-pairing-done"
  virtual void pairing_done(const PairingOutcome& outcome) = 0;
  // "engine-transfer"
  virtual void transfer_changed(const TransferChange& change) = 0;
  // A desktop notification for an incoming offer; peer_name is none when unknown.
  virtual void notify(const PendingOffer& offer, const std::optional<std::string>& peer_name) = 0;
  // "engine-transfers-reset": the page reloads its transfer lists.
  virtual void transfers_reset() = 0;
  // "engine-clipboard-activity", and a notification when a notice is given.
  virtual void clipboard_activity(const ClipboardActivity& activity, const std::optional<ClipboardNotice>& notice) = 0;
  // "engine-clipboard-reset"
  virtual void clipboard_reset() = 0;
};

}  // namespace brindlex::engine_view
