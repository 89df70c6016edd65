#include "update_notice/setup.hpp"

#include <unistd.h>

#include "rt/runtime.hpp"
#include "update_notice/install_tree.hpp"
#include "util/log.hpp"

namespace brindlex::update_notice {

vantor::Result<void, std::string> start_new_program(const std::filesystem::path& program,
                                                    const install_tree::Handover& handover) {
  auto started = install_tree::start_and_confirm(program, handover, install_tree::NEW_PROGRAM_START_BOUND);
  if (!started) return vantor::unexpected(started.error());
  vantor::log::info(APPLY_LOG, "the new version is up", {{"pid", static_cast<std::int64_t>(*started)}});
  // As an exec would: nothing of this process runs on, nothing it holds is cleaned up
  // (the socket file and the lock are the new program's now).
  ::_exit(0);
}

UpdateParts setup(vantor::rt::Runtime& rt, UpdateSetup s) {
  const Version installed = installed_version(s.program_version);
  const UpdateNoticeFile stored = read_state_file(s.data_dir);
  auto slot = std::make_shared<AnnouncedReleaseSlot>();

  UpdateNoticeHooks hooks;
  hooks.now = now_unix;
  hooks.random_below = random_below;
  hooks.fetch_latest = [hook = plugin::FetchHook{s.settings, slot}] { return plugin::fetch_latest_blocking(hook); };
  hooks.publish_card = s.publish_card ? s.publish_card : [](const UpdateNoticeCard&) {};
  auto notice = std::make_shared<UpdateNotice>(s.data_dir, installed, std::move(hooks), stored, &rt);
  if (stored.enabled) {
    notice->schedule_first_check();
    ensure_task(notice);
  }

  const auto layout = install_tree::detect_layout(s.program);
  PlatformInstall install;
  if (layout) {
    install = [layout = *layout, settings = s.settings, installed, restart = s.restart_into,
               instance = s.instance](const PreparedUpdate& update) {
      auto done = install_tree::install_package(layout, settings, installed, update.release, update.package);
      if (!done) {
        vantor::log::warn(APPLY_LOG, "install refused",
                          {{"step", install_tree::to_text(done.error().code)}, {"detail", done.error().detail}});
        return false;
      }
      const install_tree::Handover handover = instance.hold ? instance.hold() : install_tree::Handover{};
      auto started = restart ? restart(done->program, handover)
                             : vantor::Result<void, std::string>(vantor::unexpected(std::string("no restart")));
      if (started) return true;
      vantor::log::warn(APPLY_LOG, "the new version could not be started", {{"error", started.error()}});
      if (auto back = install_tree::switch_back(layout, *done); !back) {
        vantor::log::warn(APPLY_LOG, "the old version could not be put back",
                          {{"step", back.error().detail}});
      }
      if (instance.resume) instance.resume();
      return false;
    };
  }
  auto installer = std::make_shared<UpdateInstaller>(s.app, slot, installed, s.settings, rt, std::move(install));
  // Where the program cannot replace itself nothing is downloaded: the notice alone
  // points to the download page.
  if (layout) {
    std::weak_ptr<UpdateInstaller> weak = installer;
    notice->set_install_starter([weak] {
      if (auto inst = weak.lock()) start_install(inst);
    });
  }
  return {std::move(notice), std::move(installer), layout.has_value()};
}

}  // namespace brindlex::update_notice
