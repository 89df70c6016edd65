#pragma once
// This device's own meta entries: its display name, its own discovery secret (sealed,
// made on first need) and the confirmed relays that engine start loads. Every
// operation runs inside a database job, with the StateDb mutex held.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "state/open.hpp"
#include "store/common.hpp"

namespace vantor::store {

DbResult<std::optional<std::string>> display_name(Connection& c);
// Stored exactly as given (an empty name is an empty TEXT).
DbResult<void> set_display_name(Connection& c, std::string_view name);
// The stored name; when there is none the default is stored and returned. A stored
// name is never replaced by a later default.
DbResult<std::string> display_name_with_default(Connection& c, std::string_view default_name);

// The own discovery secret as stored (sealed); none when it was never created.
DbResult<std::optional<Bytes>> sealed_discovery_secret(Connection& c);

// The own discovery secret; created when missing. The first stored secret wins.
DbResult<SecretKey32> discovery_secret(state::OpenedDb& db);

// Relay URLs from meta "confirmed_relays": a missing row, or bytes that are not a CBOR
// array, give the empty set; a value that is not a BLOB is a Database error.
DbResult<std::set<std::string>> confirmed_relays(Connection& c);
// Whether state.db takes writes again: the disk beside it must give PROBE_ROOM_BYTES
// of new space to a file made and removed at once (a rewrite alone can land in log
// pages that are already there, full disk or not), then a rewrite of the state key
// check row as it stands must commit. A full disk is a SQLITE_FULL error.
constexpr std::size_t PROBE_ROOM_BYTES = 256 * 1024;
DbResult<void> probe_room(Connection& c);

// Meta "secrets_update_seq" grows by one, created at 1; run inside the caller's transaction.
DbResult<void> bump_secrets_update_seq(Connection& c);

}  // namespace vantor::store
