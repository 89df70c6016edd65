#pragma once
// Access control of the state directory, which holds the identity, the state key (with
// the key file) and every secret of state.db. Private means: owned by the effective
// user and granting nothing to group or others. Everything is opened with O_NOFOLLOW so
// a link swapped in cannot redirect a check; a link is judged itself and never private.
// All functions block; the engine runs them on its blocking pool.
#include <filesystem>
#include <optional>
#include <string>

#include "util/io_error.hpp"
#include "util/result.hpp"

namespace vantor::state_dir {

// Whether the open file (or directory) is private to the effective user.
Result<bool, IoError> check_file_private(int fd);

// The name of the first engine file (state.db, engine.lock, keys.cbor) that is not
// private; none when all present ones are private. Missing files are skipped.
Result<std::optional<std::string>, IoError> check_state_files_private(const std::filesystem::path& dir);

// Whether the directory may be repaired: it is empty, or holds an engine file.
Result<bool, IoError> classify_contents(const std::filesystem::path& dir);

// Accepts a private directory with private engine files; repairs (mode 0700) a
// non-private one that is empty or engine-only; refuses anything else. Does not create it.
Result<void, IoError> check_state_dir(const std::filesystem::path& dir);

// Makes a rename, creation or removal inside the directory durable. Failures ignored.
void flush_dir(const std::filesystem::path& dir) noexcept;

}  // namespace vantor::state_dir
