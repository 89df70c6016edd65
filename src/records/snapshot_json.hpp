#pragma once
// The engine snapshot as the page reads it (the answer of `engine_snapshot` and the
// payload of "engine-state"): camel-case keys in a fixed order, every key present with
// null for an absent value, except a pairing's `relayClass`, which is left out when
// there is none. Enumerations are written by name; the few writers that other records
// share (platform, acceptMode, relayClass) are here too.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine_view/snapshot.hpp"

namespace brindlex::records {

using Json = nlohmann::ordered_json;

Json to_json(const engine_view::EngineSnapshot& snap);
Json to_json(const engine_view::StartFailure& failure);

// A platform wire number by its page name; null outside the eight names.
Json platform_json(const std::optional<std::uint8_t>& platform);
std::string_view name_of(engine_view::AcceptMode m);
std::string_view name_of(engine_view::RelayClass c);

}  // namespace brindlex::records
