#pragma once
// Builds the update notice and the in-app installer the way the program's start-up
// needs them: both share one announced-release slot, and the notice starts the
// installer after each check, but only when this program may replace itself.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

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

// Runs `program` in place of this process (install_tree::exec_program).
std::error_code start_new_program(const std::filesystem::path& program);

struct UpdateSetup {
  std::optional<std::filesystem::path> data_dir;  // holds update-notice.json
  std::string_view program_version;               // e.g. "0.8.6"
  UpdaterSettings settings = builtin_settings();
  std::filesystem::path program = "/proc/self/exe";
  std::function<void(const UpdateNoticeCard&)> publish_card;  // "update-notice-state"
  std::shared_ptr<InstallerApp> app;
  // Called once the new version is switched in, with the engine already let go of:
  // runs the new program in place of this process, so it returns only when that
  // could not start, with the reason. `current` then goes back to the old version and
  // the install counts as failed, which hosts the engine again. (A stand-in for tests
  // returns no error to stand for a start.)
  std::function<std::error_code(const std::filesystem::path& new_program)> restart_into = start_new_program;
};

UpdateParts setup(vantor::rt::Runtime& rt, UpdateSetup s);

}  // namespace brindlex::update_notice
