#pragma once
// The records besides the snapshot that go to the page, as command results and event
// payloads, and the error objects of the command families. The rules are the
// snapshot's: keys in a fixed order, every key present, null for an absent value;
// only `relayClass` is left out when there is none. An error object's "error" tag
// comes first.
#include <nlohmann/json.hpp>

#include "engine_bridge/commands.hpp"
#include "engine_view/events.hpp"
#include "transfer_ui/send_files.hpp"

namespace brindlex::records {

using Json = nlohmann::ordered_json;

Json to_json(const engine_view::TransferView& t);
Json to_json(const engine_view::TransferProgress& p);
Json to_json(const engine_view::PairingOutcome& o);  // "engine-pairing-done"
Json to_json(const engine_view::TransferChange& c);  // "engine-transfer"
Json to_json(const engine_view::ClipboardActivity& a);
Json to_json(const engine_bridge::InviteAnswer& invite);      // pair_invite's InviteView
Json to_json(const engine_bridge::ClipboardItem& item);       // clipboard_get's item
Json to_json(const engine_bridge::ResetPreview& preview);
Json to_json(const engine_bridge::ResetDone& done);
Json to_json(const engine_bridge::TransferListAnswer& page);  // transfer_list's page
using transfer_ui::to_json;  // SendSummary and TransferCommandError

// The command error families.
Json to_json(const engine_bridge::PairingCommandError& e);
Json to_json(const engine_bridge::TrustCommandError& e);
Json to_json(const engine_bridge::SettingsCommandError& e);
Json to_json(const engine_bridge::ResetCommandError& e);
enum class NoticeCommandError : std::uint8_t { storage, opener };
Json to_json(NoticeCommandError e);
// engine_start_here's own error: the start failed here.
Json start_here_failed(const engine_view::StartFailure& failure);

}  // namespace brindlex::records
