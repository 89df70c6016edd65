#pragma once
// Builds the update notice and the in-app installer the way the program's start-up
// needs them: both share one announced-release slot, and the notice starts the
// installer after each check, but only when this program may replace itself.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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
  // The program quits: a download ends at once, and a new version on trial is ended
  // (it is not confirmed yet, so this version stays in charge). Any thread.
  std::function<void()> stop;
};

// What the restart into a new version needs: the new program in its own tree, the
// hand-over, and the switch of `current` to it once it has stayed up.
struct Restart {
  std::filesystem::path program;
  install_tree::Handover handover;
  std::function<bool()> switch_in;
  install_tree::TrialHooks hooks;
  install_tree::TrialTimes times;
};

// Starts the new program with the hand-over and, once it is up, has settled and took
// over, ends this process at once (the engine is already let go of, the instance lock
// lives on in the new program). Returns only when the new program did not come up,
// did not stay up or quit in order before it was let go, with the reason.
vantor::Result<void, install_tree::NotConfirmed> start_new_program(const Restart& restart);

// The new program's side. `watch_handover`, on the main thread before the program is
// up: watches the "go" pipe from a thread of its own and drops the parent-death signal
// (it belongs to the thread that ran exec, so only that thread can drop it). When the
// old one lets it go, it answers that it took over and counts its first run (which ends
// well after FIRST_RUN_TRIAL, or at an orderly quit through `first_run_quit`); when the
// old one goes before letting it go, this process ends at once, unless it said it
// quits. `report_up` says it is up, once it is; `report_no_engine` that its engine
// could not start; `trial_quit`, at the start of an orderly quit, that it quits.
struct FirstRunWatch {
  std::atomic<bool> pending{false};  // let go, first run not yet over
  std::filesystem::path program = "/proc/self/exe";  // in the tree on trial

  // The hand-over while the old one watches. The pipe's writers take turns under `mu`.
  std::mutex mu;
  std::condition_variable answered_cv;
  int ready_fd = -1;      // until taken over, or until the old one answered a quit
  bool watched = false;   // the old one lets go through "go"
  bool reported = false;  // up, or no engine
  bool quitting = false;  // told the old one it quits
  bool answered = false;  // "go" gave its byte or closed
};
void watch_handover(vantor::rt::Runtime& rt, const install_tree::HandedOver& handed,
                    std::shared_ptr<FirstRunWatch> watch,
                    std::chrono::milliseconds first_run = install_tree::FIRST_RUN_TRIAL);
void report_up(FirstRunWatch& watch);
void report_no_engine(FirstRunWatch& watch);
void trial_quit(FirstRunWatch& watch);
// At an orderly quit: a first run still counting has ended well. After `trial_quit`
// it first waits (NEW_PROGRAM_TAKE_OVER_BOUND at most) for the old one's answer: a
// "go" that crossed the quit still makes this the version that stays.
void first_run_quit(FirstRunWatch& watch);

// The single-instance guard as the restart hands it on.
struct InstanceHandover {
  // Stops answering later starts (they wait in the socket's queue) and gives the
  // descriptors to pass on.
  std::function<install_tree::Handover()> hold;
  // The new program did not come up: answer later starts again.
  std::function<void()> resume;
  // This program is a new version on trial, started by the old one.
  bool on_trial = false;
  // On trial: an orderly quit tells the old one, so that brindlex quits; may be empty.
  std::function<void()> quit_trial;
};

struct UpdateSetup {
  std::optional<std::filesystem::path> data_dir;  // holds update-notice.json
  std::string_view program_version;               // e.g. "0.8.6"
  UpdaterSettings settings = builtin_settings();
  std::filesystem::path program = "/proc/self/exe";
  std::function<void(const UpdateNoticeCard&)> publish_card;  // "update-notice-state"
  std::shared_ptr<InstallerApp> app;
  InstanceHandover instance;
  // Called once the new version is unpacked, with the engine already let go of:
  // starts the new program, switches it in once it has stayed up and ends this
  // process, so it returns only when the new one did not come up or stay up, with the
  // reason. `current` then names the old version, the new tree is removed and the
  // install counts as failed, which hosts the engine again. (A stand-in for tests runs
  // `switch_in` and returns success to stand for a start.)
  std::function<vantor::Result<void, install_tree::NotConfirmed>(const Restart& restart)> restart_into =
      start_new_program;
  // The new version on trial is up and shows its own window (true), or the trial failed
  // after that (false): one window at a time. May be empty.
  std::function<void(bool new_one_up)> trial_window;
  // The new version on trial quit in order (the person quit it): `current` stays on
  // this version, and this one quits too, bringing nothing back on screen. May be empty.
  std::function<void()> quit;
};

UpdateParts setup(vantor::rt::Runtime& rt, UpdateSetup s);

}  // namespace brindlex::update_notice
