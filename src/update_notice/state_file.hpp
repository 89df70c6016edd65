#pragma once
// update-notice.json: what the update notice keeps between runs. The file is ours but
// may have been edited by hand, so reading accepts anything and falls back to defaults.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "update_notice/version.hpp"

namespace brindlex::update_notice {

inline constexpr const char* STATE_FILE_NAME = "update-notice.json";
inline constexpr std::size_t STATE_FILE_MAX = 4096;

// The stored fields of the notice's state, under their file names in comments.
struct UpdateNoticeFile {
  bool enabled = false;                        // update_check
  std::optional<std::uint64_t> last_attempt;   // last_attempt
  std::optional<Version> newest_seen;          // last_seen_version
  std::optional<Version> dismissed;            // dismissed_version
  std::optional<Version> last_run;             // last_run_version
  bool offer_answered = false;                 // offer_state "answered" / "pending"
  bool offer_owed = false;                     // offer_owed (only without last_run)
  bool operator==(const UpdateNoticeFile&) const = default;
};

// Never fails: a missing, oversized, unreadable or malformed file gives the defaults.
UpdateNoticeFile read_state_file(const std::optional<std::filesystem::path>& data_dir);

// The compact JSON text, keys in ascending byte order.
std::string state_file_text(const UpdateNoticeFile& f);

// Writes the file through a temporary sibling and a rename. True when the write failed;
// the previous file then stays as it was.
bool write_state_file(const std::optional<std::filesystem::path>& data_dir, const UpdateNoticeFile& f);

}  // namespace brindlex::update_notice
