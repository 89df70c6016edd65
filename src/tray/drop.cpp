#include "tray/drop.hpp"

#include <limits>

namespace brindlex::tray {

void emit_transfer_drop(DropHost& app, std::vector<std::filesystem::path> paths) {
  auto staging = app.staging();
  if (!staging) return;
  TransferDrop drop;
  std::uint32_t folders = 0;
  for (auto& p : paths) {
    std::error_code ec;
    const auto status = std::filesystem::status(p, ec);  // follows links
    if (ec) continue;
    if (std::filesystem::is_directory(status)) {
      if (folders < std::numeric_limits<std::uint32_t>::max()) ++folders;
    } else if (std::filesystem::is_regular_file(status)) {
      drop.files.push_back(std::move(p));
    }
  }
  drop.id = staging->take_id();
  const auto id = drop.id;
  const auto files = static_cast<std::uint32_t>(
      std::min<std::size_t>(drop.files.size(), std::numeric_limits<std::uint32_t>::max()));
  // A poisoned slot loses this drop's files; the page is still told, and its later send
  // finds no matching drop.
  if (auto slot = staging->drop.lock()) **slot = std::move(drop);
  app.emit("transfer-drop", nlohmann::ordered_json{{"dropId", id}, {"files", files}, {"folders", folders}});
}

}  // namespace brindlex::tray
