#pragma once
// Names of the state directory's entries.
#include <string_view>

namespace vantor::state {

constexpr std::string_view ENGINE_LOCK = "engine.lock";
constexpr std::string_view STATE_DB = "state.db";
constexpr std::string_view STATE_DB_CREATING = "state.db.creating";
constexpr std::string_view KEYS_CBOR = "keys.cbor";
constexpr std::string_view KEYS_CBOR_TMP = "keys.cbor.tmp";
constexpr std::string_view INCOMING_DIR = "incoming";
constexpr std::string_view OUTGOING_DIR = "outgoing";

// The engine's own files, in the order the privacy checks examine them.
constexpr std::string_view ENGINE_FILES[] = {STATE_DB, ENGINE_LOCK, KEYS_CBOR};

}  // namespace vantor::state
