#pragma once
// File-level helpers of state.db: its companions, private creation, durable renames.
// All of them block.
#include <chrono>
#include <filesystem>
#include <functional>

#include "state/error.hpp"
#include "util/result.hpp"

namespace vantor::state {

// The path with "-wal" / "-shm" appended to its file name.
std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix);

// The file (links followed) is a regular file whose first 16 bytes are "SQLite format 3"
// and a zero byte. Safe while this process has the database open: the bytes are read
// through SQLite's own file handle, never a descriptor of ours whose close would drop
// the process's POSIX locks on the file.
bool is_sqlite_file(const std::filesystem::path& path);

// Deletes the path, then its -wal, then its -shm; an absent file counts as deleted.
// The first other failure ends at once (Io), leaving the later files in place.
Result<void, StateError> remove_db_files(const std::filesystem::path& path);

// Creates an empty file of mode 0600 (none may exist), so that SQLite, which gives its
// -wal and -shm the database file's mode, keeps every companion private too.
Result<void, StateError> create_private_file(const std::filesystem::path& path);

// Opens the existing file for writing, flushes it to stable storage and closes it.
Result<void, StateError> flush_file(const std::filesystem::path& path);

// What rename_with_retry needs from the system; tests pass their own.
struct RenameOps {
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;  // 0 or errno
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};
RenameOps system_rename_ops();

// Renames over an existing target. A refusal (permission denied) may be passing, so it
// is retried with sleeps of 10, 20, 40 ... ms capped at 500 ms until 10 s have passed;
// any other failure ends at once. Io carries the last failure.
Result<void, StateError> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                                           const RenameOps& ops = system_rename_ops());

}  // namespace vantor::state
