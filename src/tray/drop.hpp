#pragma once
// Files dropped on the window: regular files are kept here under a drop id and the page
// is told only the id and the counts; it answers with that id to send them. Paths come
// from the desktop's drop report and never reach the page.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "util/named_mutex.hpp"

namespace brindlex::tray {

struct TransferDrop {
  std::uint32_t id = 0;
  std::vector<std::filesystem::path> files;  // in drop order, as reported
};

// The drop slot and the id counter it shares with staged folders (first id 1).
struct Staging {
  vantor::Mutexed<std::optional<TransferDrop>> drop{"drop slot lock"};
  std::atomic<std::uint32_t> next_id{0};
  std::uint32_t take_id() { return next_id.fetch_add(1) + 1; }
};

class DropHost {
 public:
  virtual ~DropHost() = default;
  virtual std::shared_ptr<Staging> staging() = 0;  // null when not registered
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

// Runs on the blocking pool: it reads each path's metadata.
void emit_transfer_drop(DropHost& app, std::vector<std::filesystem::path> paths);

}  // namespace brindlex::tray
