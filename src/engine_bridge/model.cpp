// Engine records into the page's view records, and the full refresh.
#include "engine_bridge/model.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "engine_bridge/hex.hpp"
#include "protocol/error_code.hpp"
#include "util/unicode.hpp"

namespace brindlex::engine_bridge {

// Unknown codes keep their number in the text, as in "error 70000"; transfer_code_text gives one
// fixed name instead.
std::string error_code_text(std::uint32_t code) {
  const auto c = vantor::protocol::ErrorCode::from_u16(code);
  // The number is compared with the full 32-bit code, so a code that from_u16 turns into a
  // different number does not borrow that number's name.
  if (!c.is_none() && c.number() == code) return std::string(c.name());
  return "error " + std::to_string(code);
}

std::string transfer_code_text(std::uint32_t code) {
  const auto c = vantor::protocol::ErrorCode::from_u16(code);
  if (!c.is_none() && c.number() == code) return std::string(c.name());
  return "E_UNKNOWN";
}

}  // namespace brindlex::engine_bridge

namespace brindlex::engine_bridge::model {

using vantor::Result;

// One peer record into the page's form. The enum casts carry the number over unchecked, so the
// engine's and the page's enums must keep the same numbering; a value added on one side needs its
// twin on the other.
ev::Peer map_records(const api::PeerRecord& r) {
  ev::Peer p;
  p.peer_id = r.peer_id;
  p.name = r.name;
  p.state = static_cast<ev::PeerState>(r.status);
  p.link = static_cast<ev::Link>(r.link);
  p.last_seen_at = r.last_seen_at;
  // An absent permission counts as refused: clip_send true with clip_receive absent shows as
  // send_only, and both absent as off.
  const bool send = r.policy.clip_send.value_or(false);
  const bool receive = r.policy.clip_receive.value_or(false);
  p.clipboard = send && receive ? ev::PeerClipboard::both
                : send          ? ev::PeerClipboard::send_only
                : receive       ? ev::PeerClipboard::receive_only
                                : ev::PeerClipboard::off;
  p.fingerprint = r.fingerprint;
  p.paired_at = r.paired_at;
  p.policy.clip_send = send;
  p.policy.clip_receive = receive;
  p.policy.accept_mode = r.policy.accept_mode ? static_cast<ev::AcceptMode>(*r.policy.accept_mode) : ev::AcceptMode::ask;
  // Without a limit in the record, the default of the page's policy record stays in place.
  if (r.policy.max_file_size) p.policy.max_file_size = *r.policy.max_file_size;
  if (r.policy.max_incomplete_bytes) p.policy.max_incomplete_bytes = *r.policy.max_incomplete_bytes;
  p.policy.max_pending_transfers = r.policy.max_pending_transfers.value_or(8);
  p.device_name = r.display_name;
  p.alias = r.alias;
  p.platform = r.platform;
  return p;
}

namespace {
// Sort group of a peer, lowest first: trusted with a direct or relay link, other trusted, needing
// repair, revoked. A state outside the enum, which the cast in map_records lets through, falls to
// the last group.
std::uint8_t rank(const ev::Peer& p) {
  switch (p.state) {
    case ev::PeerState::trusted: return (p.link == ev::Link::direct || p.link == ev::Link::relay) ? 0 : 1;
    case ev::PeerState::needs_repair: return 2;
    case ev::PeerState::revoked: return 3;
  }
  return 3;
}
}  // namespace

// Sorts the peers in place by group, then lowercased name, then id. Within one group "adam" comes
// before "Zoe", although the capital Z is the smaller byte; a linked "Zoe" still precedes an
// unlinked "adam".
void build_peer_views(std::vector<ev::Peer>& peers) {
  if (peers.size() < 2) return;
  struct Key {
    std::uint8_t rank;
    std::string name;
    // A view into the peer's own id string, so peers must not be moved or changed before the sort
    // is over.
    std::string_view id;
    std::size_t pos;
  };
  std::vector<Key> keys;
  keys.reserve(peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    // Names are valid UTF-8 (the decoder checks); should one not be, its bytes sort as they are.
    auto lower = vantor::unicode::to_lower(peers[i].name);
    keys.push_back({rank(peers[i]), lower ? std::move(*lower) : peers[i].name, peers[i].peer_id, i});
  }
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    // The position comes last so that no two keys compare equal: peers alike in everything else
    // keep their incoming order, and the result does not depend on std::sort being unstable.
    return std::tie(a.rank, a.name, a.id, a.pos) < std::tie(b.rank, b.name, b.id, b.pos);
  });
  std::vector<ev::Peer> sorted;
  sorted.reserve(peers.size());
  // The keys are walked in sorted order and each position occurs once, so no peer is moved from
  // twice.
  for (const auto& k : keys) sorted.push_back(std::move(peers[k.pos]));
  peers = std::move(sorted);
}

ev::Pairing pairing_view(const api::PairingSession& r) {
  ev::Pairing p;
  p.handle = to_hex(r.handle);
  p.state = static_cast<ev::PairingState>(r.state);
  p.remote_name = r.remote_name;
  p.role = static_cast<ev::PairingRole>(r.role);
  p.expires_at = r.expires_at;
  p.decision_deadline = r.decision_deadline;
  p.sas = r.sas;
  p.remote_fingerprint = r.remote_fingerprint;
  // A class above 6 is left out rather than cast into a value the page has no name for; the rest
  // of the pairing is still shown.
  if (r.relay_class && static_cast<std::uint8_t>(*r.relay_class) <= 6)
    p.relay_class = static_cast<ev::RelayClass>(*r.relay_class);
  return p;
}

// The pairings to show, in the order of the records. Those listed in ended are dropped; the match
// is on the text to_hex makes, so ended must hold handles in lowercase hex.
std::vector<ev::Pairing> map_kinds(const std::vector<api::PairingSession>& records,
                                   const std::vector<std::string>& ended) {
  std::vector<ev::Pairing> out;
  for (const auto& r : records) {
    auto v = pairing_view(r);
    if (std::find(ended.begin(), ended.end(), v.handle) != ended.end()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

ev::TransferView transfer_view(const api::TransferRecord& r) {
  ev::TransferView v;
  v.transfer_id = to_hex(r.transfer_id);
  v.direction = static_cast<ev::TransferDirection>(r.direction);
  v.peer_id = r.peer_id;
  v.file_name = r.file_name;
  v.file_size = r.file_size;
  v.offset = r.offset;
  v.state = static_cast<ev::TransferViewState>(r.state);
  if (r.reason_code) v.reason = transfer_code_text(*r.reason_code);
  // The page learns only that a path exists, not the path itself, and only for a received file
  // that is complete.
  v.has_path = r.direction == api::TransferDirection::incoming && r.state == api::TransferState::completed &&
               r.path.has_value();
  v.created_at = r.created_at;
  v.updated_at = r.updated_at;
  v.expires_at = r.expires_at;
  v.sender_paused = r.sender_paused.value_or(false);
  v.receiver_paused = r.receiver_paused.value_or(false);
  // When both sides give a pause reason, the receiver's is shown; the two paused flags above still
  // tell the sides apart.
  if (r.receiver_pause_reason) v.pause_reason = static_cast<ev::PauseReason>(*r.receiver_pause_reason);
  else if (r.sender_pause_reason) v.pause_reason = static_cast<ev::PauseReason>(*r.sender_pause_reason);
  return v;
}

std::vector<ev::RelayView> relay_views(const std::vector<RelayEntry>& entries) {
  std::vector<ev::RelayView> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    ev::RelayView v;
    v.url = e.url;
    v.shared = e.shared;
    v.connected = e.connection == api::RelayConnection::connected;
    v.supplied_by = e.supplied_by;
    if (e.failure_reason) v.reason = static_cast<ev::RelayReason>(*e.failure_reason);
    if (e.provision_state) v.provision = static_cast<ev::ProvisionState>(*e.provision_state);
    out.push_back(std::move(v));
  }
  return out;
}

// One connected relay is enough for connected; disconnected means that relays are configured but
// none of them is connected.
ev::RelayLink relay_summary(const std::vector<RelayEntry>& entries) {
  if (entries.empty()) return ev::RelayLink::not_configured;
  for (const auto& e : entries)
    if (e.connection == api::RelayConnection::connected) return ev::RelayLink::connected;
  return ev::RelayLink::disconnected;
}

Result<RelayEntry, vantor::protocol::DecodeError> relay_entry_from_value(vantor::protocol::cbor::Value v) {
  return api::decode_relay(std::move(v), 0);
}

Result<api::PairingSession, vantor::protocol::DecodeError> pairing_from_value(vantor::protocol::cbor::Value v) {
  return api::decode_pairing_session(std::move(v), 0);
}

// Writes the items over the settings already in s. An item whose value has the wrong type leaves
// its field as it was, an unknown id is skipped, and of two items with the same id the later one
// wins.
void apply_values(ev::Settings& s, const std::vector<api::SettingItem>& items) {
  for (const auto& item : items) {
    const auto* b = std::get_if<bool>(&item.value);
    const auto* n = std::get_if<std::uint64_t>(&item.value);
    const auto* t = std::get_if<std::string>(&item.value);
    switch (item.id) {
      case 1: if (b) s.clipboard_sync = *b; break;
      case 2: if (n) s.max_clipboard_size = *n; break;
      case 3: if (b) s.show_source_device = *b; break;
      case 4: if (b) s.deliver_latest_on_reconnect = *b; break;
      case 5:
        if (t) s.incoming_dir = *t;
        // Set from the item's source whatever the type of its value, so the flag follows each item
        // with this id even when the directory itself is not taken over.
        s.incoming_dir_fixed = item.source == api::SettingSource::Fixed;
        break;
      case 6: if (n) s.min_free_space_margin = *n; break;
      default: break;
    }
  }
}

ev::ClipboardStatus clipboard_view(const api::ClipboardStatus& c) {
  ev::ClipboardStatus v;
  v.mode = static_cast<ev::ClipboardMode>(c.mode);
  v.apply = c.apply;
  if (c.reason) v.reason = static_cast<ev::ClipboardReason>(*c.reason);
  v.concealed = c.concealed;
  return v;
}

ev::Condition condition_view(api::EngineCondition c) { return static_cast<ev::Condition>(c); }

// A partial update from a status alone: conditions are replaced as a whole, but a status without
// clipboard data keeps the last known clipboard state, where update_from_answer clears it. The
// revision is left to the caller.
void apply_status(ev::EngineSnapshot& snap, const api::StatusSnapshot& status) {
  // Clamped before narrowing: 4294967296 unfinished transfers would otherwise wrap to 0 and look
  // idle.
  snap.active_transfers = static_cast<std::uint32_t>(std::min<std::uint64_t>(status.unfinished_transfers, UINT32_MAX));
  if (snap.own) snap.own->name = status.display_name;
  snap.conditions.clear();
  for (auto c : status.conditions) snap.conditions.push_back(condition_view(c));
  if (status.clipboard) snap.clipboard = clipboard_view(*status.clipboard);
}

// An offer exists only while an incoming transfer waits to be accepted; any other record gives
// none, which pending_offers uses as its filter. The id stays in bytes here, unlike the hex text
// in transfer_view.
std::optional<ev::PendingOffer> offer_of(const api::TransferRecord& r) {
  if (r.direction != api::TransferDirection::incoming || r.state != api::TransferState::pending_accept)
    return std::nullopt;
  ev::PendingOffer o;
  o.peer_id = r.peer_id;
  o.transfer_id = r.transfer_id;
  o.file_name = r.file_name;
  o.size = r.file_size;
  return o;
}

std::vector<ev::PendingOffer> pending_offers(const std::vector<api::TransferRecord>& records) {
  std::vector<ev::PendingOffer> out;
  for (const auto& r : records)
    if (auto o = offer_of(r)) out.push_back(std::move(*o));
  return out;
}

// The full refresh: rebuilds the snapshot from one answer inside a single view.with call, so the
// fields change together under one new revision. The mode, connection state and reconnect count
// are not touched, as the connection loop sets those.
void update_from_answer(ViewModel& view, const RefreshAnswer& a, ev::EngineEventSink& sink) {
  auto copy = view.with([&](ev::EngineSnapshot& s) {
    s.phase = ev::Phase::running;
    s.failure.reset();
    ev::OwnIdentity own;
    own.name = a.status.display_name;
    own.peer_id = a.status.peer_id;
    own.fingerprint = a.status.fingerprint;
    // The answer's status is not the source of the listen address; it was put there when the
    // embedded run began, so it is carried over before own is replaced.
    if (s.own && s.own->listen) own.listen = s.own->listen;
    s.own = std::move(own);
    s.active_transfers =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(a.status.unfinished_transfers, UINT32_MAX));
    s.conditions.clear();
    for (auto c : a.status.conditions) s.conditions.push_back(condition_view(c));
    if (a.status.clipboard) s.clipboard = clipboard_view(*a.status.clipboard);
    else s.clipboard.reset();
    s.peers.clear();
    for (const auto& p : a.peers) s.peers.push_back(map_records(p));
    build_peer_views(s.peers);
    s.relay = relay_summary(a.relays);
    s.relays = relay_views(a.relays);
    s.pending_offers = a.pending_offers;
    // Starts from default settings rather than the old ones, so a setting missing from the answer
    // returns to its default instead of keeping a stale value.
    ev::Settings settings;
    apply_values(settings, a.settings);
    s.settings = std::move(settings);
    s.engine_version = a.engine_version;
    // Filtered by the handles already noted as ended, so an answer that still lists such a pairing
    // does not bring it back to the page.
    s.pairings = map_kinds(a.pairings, s.ended_pairings);
    s.revision = next_revision(s.revision);
    return s;
  });
  // The sink gets the copy returned by the lambda, after the change is finished, so it does not
  // work on the live snapshot.
  sink.state_changed(copy);
}

}  // namespace brindlex::engine_bridge::model
