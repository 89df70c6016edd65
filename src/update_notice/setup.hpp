#pragma once
// Builds the update notice and the in-app installer the way the program's start-up
// needs them: both share one announced-release slot, and the notice starts the
// installer after each check, but only when this program may replace itself.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>

#include "update_notice/apply.hpp"
#include "update_notice/install_tree.hpp"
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

// Starts `program` with the hand-over and, once it is up, ends this process at once
// (the engine is already let go of, the instance lock lives on in the new program).
// Returns only when the new program did not come up, with the reason.
vantor::Result<void, std::string> start_new_program(const std::filesystem::path& program,
                                                    const install_tree::Handover& handover);

// The single-instance guard as the restart hands it on.
struct InstanceHandover {
  // Stops answering later starts (they wait in the socket's queue) and gives the
  // descriptors to pass on.
  std::function<install_tree::Handover()> hold;
  // The new program did not come up: answer later starts again.
  std::function<void()> resume;
};

struct UpdateSetup {
  std::optional<std::filesystem::path> data_dir;  // holds update-notice.json
  std::string_view program_version;               // e.g. "0.8.6"
  UpdaterSettings settings = builtin_settings();
  std::filesystem::path program = "/proc/self/exe";
  std::function<void(const UpdateNoticeCard&)> publish_card;  // "update-notice-state"
  std::shared_ptr<InstallerApp> app;
  InstanceHandover instance;
  // Called once the new version is switched in, with the engine already let go of:
  // starts the new program and ends this process once it is up, so it returns only
  // when the new one did not come up, with the reason. `current` then goes back to
  // the old version, the new tree is removed and the install counts as failed, which
  // hosts the engine again. (A stand-in for tests returns success to stand for a start.)
  std::function<vantor::Result<void, std::string>(const std::filesystem::path& new_program,
                                                  const install_tree::Handover& handover)>
      restart_into = start_new_program;
};

UpdateParts setup(vantor::rt::Runtime& rt, UpdateSetup s);

}  // namespace brindlex::update_notice
