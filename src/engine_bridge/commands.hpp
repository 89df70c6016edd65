#pragma once
// The bridge command channel's messages: what the page's commands, the tray, the
// send flow, the exit path and the update installer ask of the engine host task, and
// what comes back on each command's one-shot reply. Requests arrive already checked
// (ids of 32 characters, hex decoded); the engine judges everything else.
//
// A reply dropped without an answer means the host could not serve the command; the
// request functions of EngineBridge turn that into the family's unavailable error.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine_view/events.hpp"
#include "engine_view/snapshot.hpp"
#include "protocol/api_results.hpp"
#include "rt/oneshot.hpp"
#include "transfer_ui/send_files.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace brindlex::engine_bridge {

using Id16 = std::array<std::uint8_t, 16>;
struct Done {
  bool operator==(const Done&) const = default;
};
struct Ack {
  bool operator==(const Ack&) const = default;
};

// ---- errors, as the page's commands serialise them ----

struct PairingCommandError {
  enum class Kind : std::uint8_t { not_applicable, copy_unavailable, engine };
  Kind kind = Kind::not_applicable;
  std::string code;  // engine: the wire name, or "error <n>"
  bool operator==(const PairingCommandError&) const = default;
};
struct TrustCommandError {
  enum class Kind : std::uint8_t { unavailable, refused, bad_token, disconnected };
  Kind kind = Kind::unavailable;
  std::string code;  // refused
  bool operator==(const TrustCommandError&) const = default;
};
// Shared with the send flow, which reports it per file.
using TransferCommandError = transfer_ui::TransferCommandError;
struct SettingsCommandError {
  enum class Kind : std::uint8_t { unavailable, not_found, invalid, refused, disconnected };
  Kind kind = Kind::unavailable;
  std::string code;  // refused
  bool operator==(const SettingsCommandError&) const = default;
};
struct ResetCommandError {
  enum class Kind : std::uint8_t { failed, not_applicable };
  Kind kind = Kind::not_applicable;
  std::string code;     // failed: wire name
  std::string message;  // failed: the reset error's text
  bool unchanged = true;
  static ResetCommandError failed(std::string code, std::string message, bool unchanged) {
    return {Kind::failed, std::move(code), std::move(message), unchanged};
  }
  bool operator==(const ResetCommandError&) const = default;
};

// ---- requests ----
namespace req {

// Pairing.
struct Invite {
  std::optional<std::uint32_t> number;  // key 1 of pair.invite; the desktop never sets it
  std::optional<bool> use_relay;
};
// The link carries the pairing secret: wiped when the request goes.
struct Join {
  Join() = default;
  explicit Join(std::string link) : uri(std::move(link)) {}
  Join(Join&& o) noexcept : uri(std::move(o.uri)) { vantor::wipe(o.uri); }
  Join& operator=(Join&& o) noexcept {
    vantor::wipe(uri);
    uri = std::move(o.uri);
    vantor::wipe(o.uri);
    return *this;
  }
  ~Join() { vantor::wipe(uri); }
  std::string uri;
};
struct Confirm {
  Id16 handle{};
  bool accept = false;
};
struct Cancel {
  Id16 handle{};
};
struct CopyLink {
  Id16 handle{};
};
// none: no limit.
struct SizeLimit {
  std::optional<std::uint64_t> bytes;
  bool operator==(const SizeLimit&) const = default;
};
// Every field optional; an absent one leaves that part of the policy as it is.
struct PolicyChange {
  std::optional<engine_view::AcceptMode> accept_mode;
  std::optional<SizeLimit> max_file_size;
  std::optional<SizeLimit> max_incomplete_bytes;
  std::optional<std::uint32_t> max_pending_transfers;
  std::optional<bool> clip_send;
  std::optional<bool> clip_receive;
  bool operator==(const PolicyChange&) const = default;
};
struct SetPolicy {
  std::string peer_id;
  PolicyChange policy;
};

// Trust.
struct Rename {
  std::string peer_id;
  std::string alias;
};
struct Revoke {
  std::string peer_id;
};
struct SetDisplayName {
  std::string name;
};
// The token arrives decoded (the command layer decodes its text once).
struct AddRelay {
  std::string url;
  vantor::SecretBytes token;
  bool shared = false;
};
struct RemoveRelay {
  std::string url;
};

// Transfers.
struct List {
  std::optional<std::string> peer_id;
  std::optional<engine_view::TransferDirection> direction;
  bool include_terminal = false;
  std::optional<vantor::Bytes> cursor;  // at most 64 bytes
};
struct Send {
  std::string peer_id;
  std::filesystem::path path;
};
struct Accept {
  std::string peer_id;
  Id16 transfer_id{};
  std::optional<std::filesystem::path> destination;
};
enum class ControlAction : std::uint8_t { cancel, pause, resume };
struct Control {
  std::string peer_id;
  Id16 transfer_id{};
  engine_view::TransferDirection direction = engine_view::TransferDirection::incoming;
  ControlAction action = ControlAction::cancel;
};
struct Reveal {
  std::string peer_id;
  Id16 transfer_id{};
};
struct DefaultDestination {};

// Settings and clipboard.
struct ClipboardGet {
  std::optional<Id16> event_id;
};
// The page's SettingsPatch: every field optional.
struct SettingsPatch {
  std::optional<bool> clipboard_sync;
  std::optional<std::uint64_t> max_clipboard_size;
  std::optional<bool> show_source_device;
  std::optional<bool> deliver_latest_on_reconnect;
  std::optional<std::uint64_t> min_free_space_margin;
  std::optional<std::string> incoming_dir;
  bool operator==(const SettingsPatch&) const = default;
};
struct Change {
  SettingsPatch patch;
};
struct ToggleClipboardSync {};
struct SendClipboardNow {
  std::vector<std::string> peer_ids;
};

}  // namespace req

using PairingRequest = std::variant<req::Invite, req::Join, req::Confirm, req::Cancel, req::CopyLink, req::SetPolicy>;
using TrustRequest = std::variant<req::Rename, req::Revoke, req::SetDisplayName, req::AddRelay, req::RemoveRelay>;
using TransferRequest =
    std::variant<req::List, req::Send, req::Accept, req::Control, req::Reveal, req::DefaultDestination>;
using SettingsRequest = std::variant<req::ClipboardGet, req::Change, req::ToggleClipboardSync, req::SendClipboardNow>;

// ---- answers ----

struct InviteAnswer {
  std::string handle;  // 32 lowercase hex characters
  std::uint64_t expires_at = 0;
  std::uint32_t qr_size = 0;  // modules per side, 21 to 177
  std::string qr_path;        // one SVG path, one unit per module, no quiet zone
  bool can_copy = false;
  std::optional<engine_view::RelayClass> relay_class;
  bool operator==(const InviteAnswer&) const = default;
};
struct Joined {
  std::string handle;  // 32 lowercase hex characters
  bool operator==(const Joined&) const = default;
};
using PairingAnswer = std::variant<InviteAnswer, Joined, Done>;

struct TransferListAnswer {
  std::vector<engine_view::TransferView> items;
  std::optional<std::string> next;  // the cursor as lowercase hex
  bool operator==(const TransferListAnswer&) const = default;
};
struct SentAnswer {
  Id16 transfer_id{};
  bool operator==(const SentAnswer&) const = default;
};
struct RevealAnswer {
  std::filesystem::path path;
  bool operator==(const RevealAnswer&) const = default;
};
struct DefaultDestinationAnswer {
  std::optional<std::string> dir;
  bool operator==(const DefaultDestinationAnswer&) const = default;
};
using TransferAnswer = std::variant<TransferListAnswer, SentAnswer, Done, RevealAnswer, DefaultDestinationAnswer>;

// The clipboard item of clipboard.get; its text is the user's clipboard: wiped.
struct ClipboardItem {
  ClipboardItem() = default;
  ClipboardItem(ClipboardItem&&) noexcept = default;
  ClipboardItem& operator=(ClipboardItem&&) noexcept = default;
  ClipboardItem(const ClipboardItem&) = delete;
  ClipboardItem& operator=(const ClipboardItem&) = delete;
  ~ClipboardItem() { vantor::wipe(text); }
  std::string text;
  std::string peer_id;
  std::uint64_t received_at = 0;
  std::optional<Id16> event_id;
};
using SettingsAnswer = std::variant<ClipboardItem, Done, vantor::protocol::api::ClipSendResult>;

// The reset preview as the page reads it.
enum class ResetForm : std::uint8_t { full, keep_identity };
enum class ResetStore : std::uint8_t { os, file, host };
enum class StateDbCondition : std::uint8_t { missing, valid, torn, damaged, foreign, newer };
enum class KeyCheck : std::uint8_t { verifies, does_not_verify, unknown };
enum class ResetRefusal : std::uint8_t {
  key_store_unreachable, foreign_database, identity_not_usable, key_file_next_to_os_store, os_entries_without_state,
};
enum class ResetPeerStatus : std::uint8_t { trusted, revoked, needs_repair, other };
struct ResetPeer {
  std::string name;
  ResetPeerStatus status = ResetPeerStatus::other;
  bool operator==(const ResetPeer&) const = default;
};
struct ResetPreview {
  ResetForm form = ResetForm::full;
  ResetStore store = ResetStore::os;
  std::optional<std::string> device_name;
  std::optional<std::string> fingerprint;
  bool can_keep_identity = false;
  StateDbCondition db = StateDbCondition::missing;
  KeyCheck key_check = KeyCheck::unknown;
  bool key_file_next_to_os_store = false;
  std::optional<std::string> key_file_fingerprint;
  std::optional<std::vector<ResetPeer>> peers;
  std::optional<std::uint64_t> unfinished_transfers;
  bool only_default_incoming_searched = false;
  std::optional<ResetRefusal> refusal;
  bool operator==(const ResetPreview&) const = default;
};
struct ResetDone {
  ResetForm form = ResetForm::full;
  bool nothing_to_remove = false;
  std::vector<std::string> part_files_left;
  bool only_default_incoming_searched = false;
  std::optional<std::string> kept_fingerprint;
  std::optional<std::string> damaged_kept_as;  // where the damaged state.db was moved
  bool operator==(const ResetDone&) const = default;
};

// ---- the channel's message ----
namespace cmd {

using vantor::Result;
template <class T>
using Reply = vantor::rt::Reply<T>;

struct Retry {};
// Success when the engine now runs here, or why it could not start; a dropped reply:
// a start here does not apply now.
struct StartHere {
  Reply<Result<void, engine_view::StartFailure>> reply;
};
struct Shutdown {
  Reply<Ack> reply;
};
// Acknowledged once the host has let go of the engine.
struct ApplyUpdate {
  Reply<Ack> reply;
};
struct InstallFailed {};
struct Pairing {
  PairingRequest request;
  Reply<Result<PairingAnswer, PairingCommandError>> reply;
};
struct ResetPreview {
  bool keep_identity = false;
  Reply<Result<engine_bridge::ResetPreview, ResetCommandError>> reply;
};
struct Reset {
  bool keep_identity = false;
  Reply<Result<ResetDone, ResetCommandError>> reply;
};
struct Transfer {
  TransferRequest request;
  Reply<Result<TransferAnswer, TransferCommandError>> reply;
};
struct Trust {
  TrustRequest request;
  Reply<Result<Done, TrustCommandError>> reply;
};
struct RelayProvision {
  std::string url;
  Reply<Result<vantor::protocol::api::ProvisionResult, TrustCommandError>> reply;
};
struct Settings {
  SettingsRequest request;
  Reply<Result<SettingsAnswer, SettingsCommandError>> reply;
};
// After a first start that could not reach the system key store: config.toml is made
// to name the key file, then the start is tried again. The error says why config.toml
// was not changed; a dropped reply: the key file is not offered now.
struct UseKeyFile {
  Reply<Result<void, std::string>> reply;
};

}  // namespace cmd

using BridgeCommand = std::variant<cmd::Retry, cmd::StartHere, cmd::Shutdown, cmd::ApplyUpdate, cmd::InstallFailed,
                                   cmd::Pairing, cmd::ResetPreview, cmd::Reset, cmd::Transfer, cmd::Trust,
                                   cmd::RelayProvision, cmd::Settings, cmd::UseKeyFile>;

}  // namespace brindlex::engine_bridge
