#pragma once
// The full check of state.db that the start leaves out: the start only enters each
// table and index at its first row, so a broken page further on would surface only
// once some request reads it. Runs on a read-only connection of its own, so the
// engine's writes go on meanwhile.
#include <atomic>
#include <filesystem>
#include <optional>

#include "state/error.hpp"
#include "util/result.hpp"

namespace vantor::state {

// None when every page checks out; SQLite's first complaint as an SQLITE_CORRUPT
// error when one does not (also when SQLite itself met the damage while checking).
// An error for a check that could not run or was stopped (`stop` set).
Result<std::optional<DbError>, StateError> check_integrity(const std::filesystem::path& db_path,
                                                           const std::atomic<bool>& stop);

}  // namespace vantor::state
