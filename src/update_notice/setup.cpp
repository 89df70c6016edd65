#include "update_notice/setup.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "rt/runtime.hpp"
#include "update_notice/install_tree.hpp"
#include "util/log.hpp"

namespace brindlex::update_notice {

vantor::Result<void, install_tree::NotConfirmed> start_new_program(const Restart& r) {
  auto started =
      install_tree::start_and_confirm(r.program, r.handover, r.times, r.switch_in, r.hooks);
  if (!started) return vantor::unexpected(started.error());
  vantor::log::info(APPLY_LOG, "the new version is up", {{"pid", static_cast<std::int64_t>(*started)}});
  // As an exec would: nothing of this process runs on, nothing it holds is cleaned up
  // (the socket file and the lock are the new program's now).
  ::_exit(0);
}

namespace {

boost::asio::awaitable<void> count_first_run(std::shared_ptr<FirstRunWatch> watch, std::chrono::milliseconds length,
                                             vantor::rt::Runtime* rt) {
  const bool slept = co_await vantor::rt::sleep_for(length);
  if (!slept || !watch->pending.exchange(false)) co_return;
  auto job = [watch] { install_tree::first_run_ended_well(watch->program); };
  co_await vantor::rt::blocking(*rt, std::move(job));
}

// Waits for the old program to let go (blocking: a thread of its own).
void await_go(vantor::rt::Runtime* rt, int go_fd, std::shared_ptr<FirstRunWatch> watch,
              std::chrono::milliseconds first_run) {
  char byte = 0;
  ssize_t n;
  do n = ::read(go_fd, &byte, 1);
  while (n < 0 && errno == EINTR);
  {
    std::lock_guard lock(watch->mu);
    watch->answered = true;
    if (n != 1 || byte != install_tree::HANDOVER_GO) {
      // The old one is gone before it let go: `current` still names it, and this
      // process must not keep the instance for good; unless it quits anyway, and the
      // closed pipe is the old one's answer to that.
      if (!watch->quitting) ::_exit(1);
      ::close(watch->ready_fd);
      watch->ready_fd = -1;
      ::close(go_fd);
      watch->answered_cv.notify_all();
      return;
    }
    watch->pending = true;
    install_tree::write_handover_byte(watch->ready_fd, install_tree::HANDOVER_TAKEN);
    ::close(watch->ready_fd);
    watch->ready_fd = -1;
    ::close(go_fd);
    watch->answered_cv.notify_all();
  }
  vantor::log::info(APPLY_LOG, "the new version took over");
  boost::asio::co_spawn(rt->make_strand(), count_first_run(std::move(watch), first_run, rt),
                        rt->supervised("first run"));
}

}  // namespace

void watch_handover(vantor::rt::Runtime& rt, const install_tree::HandedOver& handed,
                    std::shared_ptr<FirstRunWatch> watch, std::chrono::milliseconds first_run) {
  {
    std::lock_guard lock(watch->mu);
    watch->ready_fd = handed.ready_fd;
    watch->watched = handed.go_fd >= 0;
  }
  // The watch first: from here on the closed pipe ends this process when the old one
  // goes, as the signal did until now.
  if (handed.go_fd >= 0) std::thread(await_go, &rt, handed.go_fd, std::move(watch), first_run).detach();
  ::prctl(PR_SET_PDEATHSIG, 0);
}

namespace {
// The first report only: the old one reads one byte before it lets go.
void report_once(FirstRunWatch& watch, char byte) {
  std::lock_guard lock(watch.mu);
  if (watch.ready_fd < 0 || watch.reported || watch.quitting) return;
  watch.reported = true;
  install_tree::write_handover_byte(watch.ready_fd, byte);
  if (!watch.watched) {  // an old version of the older kind: it ends on this byte
    ::close(watch.ready_fd);
    watch.ready_fd = -1;
  }
}
}  // namespace

void report_up(FirstRunWatch& watch) { report_once(watch, install_tree::HANDOVER_UP); }
void report_no_engine(FirstRunWatch& watch) { report_once(watch, install_tree::HANDOVER_NO_ENGINE); }

void trial_quit(FirstRunWatch& watch) {
  std::lock_guard lock(watch.mu);
  if (watch.ready_fd < 0 || !watch.watched || watch.answered || watch.quitting) return;
  watch.quitting = true;
  install_tree::write_handover_byte(watch.ready_fd, install_tree::HANDOVER_QUIT);
  vantor::log::info(APPLY_LOG, "the new version quits during its trial");
}

void first_run_quit(FirstRunWatch& watch) {
  {
    std::unique_lock lock(watch.mu);
    if (watch.quitting)
      watch.answered_cv.wait_for(lock, install_tree::NEW_PROGRAM_TAKE_OVER_BOUND, [&] { return watch.answered; });
  }
  if (watch.pending.exchange(false)) install_tree::first_run_ended_well(watch.program);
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

  const auto layout = install_tree::detect_layout(s.program, s.instance.on_trial);
  auto abort = std::make_shared<install_tree::TrialAbort>();
  PlatformInstall install;
  if (layout) {
    install = [layout = *layout, settings = s.settings, installed, restart = s.restart_into, instance = s.instance,
               abort, trial_window = s.trial_window, quit = s.quit](const PreparedUpdate& update) {
      if (abort->tripped()) return false;  // quitting: no trial starts now
      auto done = install_tree::install_package(layout, settings, installed, update.release, update.package);
      if (!done) {
        vantor::log::warn(APPLY_LOG, "install refused",
                          {{"step", install_tree::to_text(done.error().code)}, {"detail", done.error().detail}});
        return false;
      }
      Restart r;
      r.program = done->program;
      r.handover = instance.hold ? instance.hold() : install_tree::Handover{};
      r.switch_in = [&layout, &done] {
        auto in = install_tree::switch_in(layout, *done);
        if (!in) vantor::log::warn(APPLY_LOG, "the new version could not be switched in", {{"step", in.error().detail}});
        return bool(in);
      };
      bool new_one_up = false;
      r.hooks.abort = abort.get();
      r.hooks.on_up = [&] {
        new_one_up = true;
        if (trial_window) trial_window(true);
      };
      auto started = restart ? restart(r)
                             : vantor::Result<void, install_tree::NotConfirmed>(
                                   vantor::unexpected(install_tree::NotConfirmed{"no restart"}));
      if (started) return true;
      if (started.error().end == install_tree::TrialEnd::quit) {
        // Not let go, so `current` still names this version, which stays; the window it
        // hid stays hidden, and this one quits as the person asked of the new one.
        vantor::log::info(APPLY_LOG, "the new version was quit during its trial", {{"why", started.error().why}});
        if (auto back = install_tree::switch_back(layout, *done); !back)
          vantor::log::warn(APPLY_LOG, "the old version could not be put back", {{"step", back.error().detail}});
        if (quit) quit();
        return true;  // nothing failed: the program ends
      }
      vantor::log::warn(APPLY_LOG, "the new version could not be started", {{"error", started.error().why}});
      if (new_one_up && trial_window) trial_window(false);
      if (auto back = install_tree::switch_back(layout, *done); !back) {
        vantor::log::warn(APPLY_LOG, "the old version could not be put back",
                          {{"step", back.error().detail}});
      }
      if (instance.resume) instance.resume();
      return false;
    };
  }
  auto installer = std::make_shared<UpdateInstaller>(s.app, slot, installed, s.settings, rt, std::move(install));
  // The first run of a version installed here ended early and this one runs again.
  if (layout) {
    if (auto failed = install_tree::take_failed_note(layout->root))
      apply::publish_install_state(*installer, phase::Failed{*failed, InstallFailure::rolledBack});
  }
  // Where the program cannot replace itself nothing is downloaded: the notice alone
  // points to the download page.
  if (layout) {
    std::weak_ptr<UpdateInstaller> weak = installer;
    notice->set_install_starter([weak] {
      if (auto inst = weak.lock()) start_install(inst);
    });
  }
  std::function<void()> stop = [abort, weak = std::weak_ptr<UpdateInstaller>(installer)] {
    abort->trip();
    if (auto inst = weak.lock()) inst->stop();
  };
  return {std::move(notice), std::move(installer), layout.has_value(), std::move(stop)};
}

}  // namespace brindlex::update_notice
