#pragma once
// Read-only looks at a state directory for the device reset and its preview: classify
// state.db, summarise it, and plan what a reset removes. Nothing here takes
// engine.lock, writes a file, or uses the engine's connection.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "state/error.hpp"
#include "store/sqlite.hpp"

namespace vantor::state {

struct DbInspection {
  enum class Kind : std::uint8_t { Missing = 0, Valid = 1, Torn = 2, Damaged = 3, Foreign = 4, Newer = 5 };
  Kind kind = Kind::Missing;
  std::string reason;  // Foreign only
};

struct ResetPeer {
  std::string display_name;
  std::optional<std::string> alias;
  std::string status;  // the stored text
};

struct SearchDir {
  std::filesystem::path path;
  bool from_destination = false;  // false: the parent of a part file
};

struct ResetSummary {
  std::optional<std::string> display_name;
  std::optional<Bytes> state_key_check;
  std::vector<ResetPeer> peers;
  std::uint64_t unfinished_transfers = 0;
  std::vector<SearchDir> search_dirs;
};

struct ResetPlan {
  std::vector<std::filesystem::path> leftovers;
  std::vector<std::filesystem::path> key_files;
  std::vector<std::filesystem::path> part_files;
  std::vector<std::filesystem::path> database;
  std::vector<std::filesystem::path> database_companions;
  std::vector<std::filesystem::path> transfer_dir_entries;
  bool only_default_incoming_searched = false;
};

Result<DbInspection, StateError> inspect_state_db(const std::filesystem::path& dir);

// "file:" URI with every byte but letters, digits and - . / : _ ~ percent-encoded
// (upper-case hex), then "?immutable=1". None for a path holding a zero byte.
std::optional<std::string> immutable_uri(const std::filesystem::path& path);
// Nothing can be written through it; without -wal/-shm beside it the file is read
// through the immutable URI, so no lock is taken and no journal file made.
store::DbResult<store::Connection> open_read_only(const std::filesystem::path& path);

// None when any read fails.
std::optional<ResetSummary> read_reset_summary(const std::filesystem::path& dir);

// What the preview shows of a state.db that could not be summarised whole: each part
// read on its own, absent where its own read failed (the name also when none is stored).
struct ReadableParts {
  std::optional<std::string> display_name;
  std::optional<std::vector<ResetPeer>> peers;
  std::optional<std::uint64_t> unfinished_transfers;
};
ReadableParts read_readable_parts(const std::filesystem::path& dir);

// ".brindlex-" + 32 hex digits + ".part" or ".copy".
bool is_staging_file_name(std::string_view name);

ResetPlan plan_reset(const std::filesystem::path& dir, bool wipe_transfer_dirs, bool remove_key_file,
                     const std::optional<ResetSummary>& summary);

}  // namespace vantor::state
