#pragma once
// default-target.json: the default send target and the last used device, kept across
// restarts. Compact JSON, "last_used" before "peer_id", each only when set; no file when
// neither is. Read back, a field counts only when it holds a peer id.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "send_flow/targets.hpp"
#include "util/result.hpp"

namespace brindlex::send_flow {

constexpr const char* TARGET_FILE = "default-target.json";
constexpr std::size_t MAX_TARGET_FILE = 1024;

struct TargetFileError {
  std::string op;  // "remove", "write", "rename", …
  int sys = 0;     // errno, 0 when the record itself was refused
};

// Missing, unreadable, oversized or malformed files give an empty record, silently.
DefaultTarget read_target_file(const std::optional<std::filesystem::path>& data_dir);
// Written to a ".tmp" sibling, synced, then renamed over the file.
vantor::Result<void, TargetFileError> write_target_file(const std::optional<std::filesystem::path>& data_dir,
                                                        const DefaultTarget& record);
// {"defaultPeer": …, "lastUsed": …}, null for an unset field.
nlohmann::ordered_json to_json(const DefaultTarget& record);

}  // namespace brindlex::send_flow
