#pragma once
// Builds the update notice and the in-app installer the way the program's start-up
// needs them: both share one announced-release slot, and the notice starts the
// installer after each check, but only when this program may replace itself.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "update_notice/apply.hpp"
#include "update_notice/notice.hpp"
#include "update_notice/settings.hpp"

namespace vantor::rt {
class Runtime;
}

namespace brindlex::update_notice {

struct UpdateParts {
  std::shared_ptr<UpdateNotice> notice;
  std::shared_ptr<UpdateInstaller> installer;
  bool in_app_update = false;  // the snapshot's inAppUpdate
};

struct UpdateSetup {
  std::optional<std::filesystem::path> data_dir;  // holds update-notice.json
  std::string_view program_version;               // e.g. "0.8.6"
  UpdaterSettings settings = builtin_settings();
  std::filesystem::path program = "/proc/self/exe";
  std::function<void(const UpdateNoticeCard&)> publish_card;  // "update-notice-state"
  std::shared_ptr<InstallerApp> app;
  // Called once the new version is switched in; the shell then shuts the bridge down
  // and runs the new program (install_tree::exec_program).
  std::function<void(std::filesystem::path new_program)> restart_into;
};

UpdateParts setup(vantor::rt::Runtime& rt, UpdateSetup s);

}  // namespace brindlex::update_notice
