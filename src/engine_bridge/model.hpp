#pragma once
// The view model's upkeep: engine records into view records, the peer order, the
// settings view, the status update and the full refresh after every (re)connection.
// Plain functions on values; the callers hold the view-model mutex where one is named.
// Records come from the engine over the local link, already decoded and type-checked.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_bridge/bridge.hpp"
#include "engine_view/events.hpp"
#include "engine_view/snapshot.hpp"
#include "protocol/api_records.hpp"
#include "protocol/api_settings.hpp"
#include "protocol/api_status.hpp"
#include "protocol/cbor.hpp"
#include "protocol/decode_error.hpp"
#include "util/result.hpp"

namespace brindlex::engine_bridge {

// The upper-case wire name of an engine error code, or "error <n>".
std::string error_code_text(std::uint32_t code);
// The wire name, or "E_UNKNOWN" (the transfer family's rule).
std::string transfer_code_text(std::uint32_t code);

// revision + 1, staying at the largest value.
inline std::uint64_t next_revision(std::uint64_t r) { return r == UINT64_MAX ? r : r + 1; }

}  // namespace brindlex::engine_bridge

namespace brindlex::engine_bridge::model {

namespace api = vantor::protocol::api;
namespace ev = engine_view;

using RelayEntry = api::RelayRecord;

ev::Peer map_records(const api::PeerRecord& record);
// Sorts by (rank, lower-cased name bytes, peer id bytes, position before sorting).
void build_peer_views(std::vector<ev::Peer>& peers);
ev::Pairing pairing_view(const api::PairingSession& record);
// The views of the records whose handle is not among the ended ones, in order.
std::vector<ev::Pairing> map_kinds(const std::vector<api::PairingSession>& records,
                                   const std::vector<std::string>& ended);
ev::TransferView transfer_view(const api::TransferRecord& record);
std::vector<ev::RelayView> relay_views(const std::vector<RelayEntry>& entries);
ev::RelayLink relay_summary(const std::vector<RelayEntry>& entries);
vantor::Result<RelayEntry, vantor::protocol::DecodeError> relay_entry_from_value(vantor::protocol::cbor::Value v);
vantor::Result<api::PairingSession, vantor::protocol::DecodeError> pairing_from_value(vantor::protocol::cbor::Value v);
// The relay record of a relay event, as an entry.
inline RelayEntry relay_entry(const api::RelayRecord& record) { return record; }

void apply_values(ev::Settings& settings, const std::vector<api::SettingItem>& items);
void apply_status(ev::EngineSnapshot& snap, const api::StatusSnapshot& status);
ev::ClipboardStatus clipboard_view(const api::ClipboardStatus& status);
ev::Condition condition_view(api::EngineCondition c);

// Incoming transfers that wait for the user's acceptance, in input order.
std::vector<ev::PendingOffer> pending_offers(const std::vector<api::TransferRecord>& records);
std::optional<ev::PendingOffer> offer_of(const api::TransferRecord& record);

// Everything the initial synchronisation gathered.
struct RefreshAnswer {
  std::vector<ev::PendingOffer> pending_offers;
  std::optional<std::string> engine_version;
  api::StatusSnapshot status;
  std::vector<api::PeerRecord> peers;
  std::vector<RelayEntry> relays;
  std::vector<api::SettingItem> settings;
  std::vector<api::PairingSession> pairings;
};

// Applies a full refresh in one locked step, raises the revision and announces it.
void update_from_answer(ViewModel& view, const RefreshAnswer& answer, ev::EngineEventSink& sink);

// Locks, changes, raises the revision (always), clones, unlocks, announces.
template <class F>
void change_and_publish(ViewModel& view, ev::EngineEventSink& sink, F&& change) {
  auto copy = view.with([&](ev::EngineSnapshot& s) {
    change(s);
    s.revision = next_revision(s.revision);
    return s;
  });
  sink.state_changed(copy);
}

}  // namespace brindlex::engine_bridge::model
