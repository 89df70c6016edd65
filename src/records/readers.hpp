#pragma once
// Readers of the argument records that the page sends: each takes the JSON value as the
// page gave it and yields the record, or the reason it was refused (a refusal fails the
// command with the dispatcher's argument error before anything else is done). Reasons
// name what was found and what was expected; they never quote a string argument's text
// except an enumeration word.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine_bridge/commands.hpp"
#include "engine_view/events.hpp"
#include "update_notice/notice.hpp"
#include "util/result.hpp"

namespace brindlex::records {

using Json = nlohmann::ordered_json;

struct ReadError {
  std::string reason;
};
template <class T>
using Read = vantor::Result<T, ReadError>;

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "a string", "a sequence", "a map".
std::string describe(const Json& v);
ReadError wrong_type(const Json& v, std::string_view expected);

// The records are the bridge's own request types, so a read value goes on unchanged.
using TransferDirection = engine_view::TransferDirection;
using AcceptMode = engine_view::AcceptMode;  // "auto" on the page is `automatic`
using DismissKind = update_notice::DismissKind;
using SizeLimit = engine_bridge::req::SizeLimit;  // none: "unlimited"
using PolicyChange = engine_bridge::req::PolicyChange;
using SettingsPatch = engine_bridge::req::SettingsPatch;

// Enumerations: the exact word as a string, or an object whose one key is the word and
// whose value is null.
Read<TransferDirection> read_direction(const Json& v);
Read<AcceptMode> read_accept_mode(const Json& v);
Read<DismissKind> read_dismiss_kind(const Json& v);
// "unlimited", {"unlimited": null} or {"bytes": <u64>}.
Read<SizeLimit> read_size_limit(const Json& v);
// Unknown keys are ignored; null leaves a field absent.
Read<PolicyChange> read_policy_change(const Json& v);
// An object only; any other key fails the whole patch.
Read<SettingsPatch> read_settings_patch(const Json& v);

Read<bool> read_bool(const Json& v);
Read<std::uint32_t> read_u32(const Json& v);
Read<std::uint64_t> read_u64(const Json& v);
Read<std::string> read_text(const Json& v);

const char* to_text(TransferDirection d);
const char* to_text(AcceptMode m);

}  // namespace brindlex::records
