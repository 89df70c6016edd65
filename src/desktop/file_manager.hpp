#pragma once
// Showing a received file selected in the desktop's file manager: the FileManager1
// D-Bus service's ShowItems with the file's URI; without that service, the file's
// folder opens in the default handler instead. When neither showed anything, the
// reveal fails, so the page can say so. The path comes from the engine's record
// and its name from a peer: it travels as a URI or an argument, never through a shell.
#include <filesystem>
#include <string>

#include "transfer_ui/reveal.hpp"

namespace brindlex::desktop {

// file:// and the absolute path with every byte other than A-Z a-z 0-9 - . _ ~ and /
// percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

class FileManagerRevealer final : public transfer_ui::FileRevealer {
 public:
  // Empty address: the session bus.
  explicit FileManagerRevealer(std::string bus_address = {});
  bool show_item(const std::filesystem::path& file) override;

 private:
  std::string bus_address_;
};

}  // namespace brindlex::desktop
