/*
 * Tells a vanished file from a file manager that shows nothing, by checking the path before asking
 * the revealer.
 */
#include "transfer_ui/reveal.hpp"

namespace brindlex::transfer_ui {

vantor::Result<void, TransferCommandError> reveal_file(const std::filesystem::path& file, FileRevealer& revealer) {
  std::error_code ec;
  // status follows symbolic links, so a link whose target is gone counts as not found.
  const auto st = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(st)) return vantor::unexpected(TransferCommandError::refused("E_NOT_FOUND"));
  if (!revealer.show_item(file)) return vantor::unexpected(TransferCommandError{TransferCommandError::Kind::local, {}});
  return {};
}

}  // namespace brindlex::transfer_ui
