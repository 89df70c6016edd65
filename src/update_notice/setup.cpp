#include "update_notice/setup.hpp"

#include "rt/runtime.hpp"
#include "update_notice/install_tree.hpp"
#include "util/log.hpp"

namespace brindlex::update_notice {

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
    install = [layout = *layout, settings = s.settings, installed,
               restart = s.restart_into](const PreparedUpdate& update) {
      auto program = install_tree::install_package(layout, settings, installed, update.release, update.package);
      if (!program) {
        vantor::log::debug(APPLY_LOG, "install refused",
                           {{"step", install_tree::to_text(program.error().code)}, {"detail", program.error().detail}});
        return false;
      }
      if (restart) restart(*program);
      return true;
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
