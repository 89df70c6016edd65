#pragma once
// Showing a received file selected in the file manager. The path comes from the engine's
// record of a completed transfer; it is handed to the file manager as one item, never to
// a shell.
#include <filesystem>

#include "transfer_ui/send_files.hpp"

namespace brindlex::transfer_ui {

// The desktop's file manager (its FileManager1 service, else the default opener); false
// when nothing was shown.
class FileRevealer {
 public:
  virtual ~FileRevealer() = default;
  virtual bool show_item(const std::filesystem::path& file) = 0;
};

// refused with "E_NOT_FOUND" when the file is gone; local when nothing could show it. Blocking: run it on the blocking pool.
vantor::Result<void, TransferCommandError> reveal_file(const std::filesystem::path& file, FileRevealer& revealer);

}  // namespace brindlex::transfer_ui
