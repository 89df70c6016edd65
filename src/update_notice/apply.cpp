/*
 * Carries an announced release through vetting and download to a package held in memory, and
 * installs it on request. start_install spawns download_and_verify, which fills `prepared`;
 * install_ready later takes the package out, vets it again and has it installed outside the
 * coroutine. Both set `running` under the state lock, so a download and an install exclude each
 * other. Phases are stored and emitted through publish_install_state, whose sequence numbers keep
 * a late publisher from overwriting a newer tray flag.
 */
#include "update_notice/apply.hpp"

#include <boost/asio/co_spawn.hpp>
#include <limits>

#include "rt/runtime.hpp"
#include "update_notice/check_release.hpp"
#include "util/log.hpp"

namespace brindlex::update_notice {

// Gives the free functions here access to the installer's private members, without locking
// anything. Callers hold the state mutex for `prepared`, `running`, `download`, `again`,
// `stopped`, `phase` and next_seq_locked, and the tray mutex for `tray_seq`.
struct InstallerAccess {
  static std::mutex& state_mutex(UpdateInstaller& i) { return i.state_mutex_; }
  static std::optional<PreparedUpdate>& prepared(UpdateInstaller& i) { return i.prepared_; }
  static bool& running(UpdateInstaller& i) { return i.running_; }
  static std::shared_ptr<plugin::DownloadControl>& download(UpdateInstaller& i) { return i.download_; }
  static bool& again(UpdateInstaller& i) { return i.again_; }
  static bool& stopped(UpdateInstaller& i) { return i.stopped_; }
  static InstallPhase& phase(UpdateInstaller& i) { return i.phase_; }
  static std::uint64_t next_seq_locked(UpdateInstaller& i) { return i.next_seq_locked(); }
  static InstallerApp& app(UpdateInstaller& i) { return *i.app_; }
  static std::mutex& tray_mutex(UpdateInstaller& i) { return i.tray_mutex_; }
  static std::uint64_t& tray_seq(UpdateInstaller& i) { return i.tray_seq_; }
  static AnnouncedReleaseSlot& slot(UpdateInstaller& i) { return *i.slot_; }
  static vantor::rt::Runtime& rt(UpdateInstaller& i) { return i.rt_; }
  static const PlatformInstall& platform_install(UpdateInstaller& i) { return i.platform_install_; }
};

namespace {
using A = InstallerAccess;

const char* phase_name(const InstallPhase& p) {
  // Indexed by the variant's position, so the order must match InstallPhase: Ready is alternative
  // 2 and gives "ready".
  constexpr const char* names[] = {"idle", "downloading", "ready", "busy", "failed"};
  return names[p.index()];
}
}  // namespace

const char* to_text(InstallFailure f) {
  switch (f) {
    case InstallFailure::network: return "network";
    case InstallFailure::signature: return "signature";
    case InstallFailure::version: return "version";
    case InstallFailure::tooLarge: return "tooLarge";
    case InstallFailure::install: return "install";
    case InstallFailure::rolledBack: return "rolledBack";
  }
  return "install";
}

// Idle adds no fields. Unknown values are written as null, not left out: a Failed state without a
// version gives {"seq":7,"phase":"failed","version":null,"code":"version"}.
nlohmann::ordered_json to_json(const UpdateInstallState& s) {
  using J = nlohmann::ordered_json;
  J out = {{"seq", s.seq}, {"phase", phase_name(s.phase)}};
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, phase::Downloading>) {
          out["version"] = p.version;
          out["received"] = p.received;
          out["total"] = p.total ? J(*p.total) : J(nullptr);
        } else if constexpr (std::is_same_v<P, phase::Ready> || std::is_same_v<P, phase::Busy>) {
          out["version"] = p.version;
        } else if constexpr (std::is_same_v<P, phase::Failed>) {
          out["version"] = p.version ? J(*p.version) : J(nullptr);
          out["code"] = to_text(p.code);
        }
      },
      s.phase);
  return out;
}

UpdateInstaller::UpdateInstaller(std::shared_ptr<InstallerApp> app, std::shared_ptr<AnnouncedReleaseSlot> slot,
                                 Version installed, UpdaterSettings settings, vantor::rt::Runtime& rt,
                                 PlatformInstall platform_install)
    : app_(std::move(app)),
      slot_(std::move(slot)),
      installed_(installed),
      settings_(std::move(settings)),
      rt_(rt),
      platform_install_(std::move(platform_install)) {}

std::uint64_t UpdateInstaller::next_seq_locked() {
  // Stays at the maximum instead of wrapping to 0, which would make new states look older than
  // those already applied.
  if (seq_ != std::numeric_limits<std::uint64_t>::max()) ++seq_;
  return seq_;
}

// Reading uses up a number too: after a published 4, a read gets 5 and the next published state 6.
UpdateInstallState UpdateInstaller::current() {
  std::lock_guard lock(state_mutex_);
  const std::uint64_t seq = next_seq_locked();  // a read sorts between the states around it
  return {seq, phase_};
}

bool UpdateInstaller::has_prepared() {
  std::lock_guard lock(state_mutex_);
  return prepared_.has_value();
}

// `download_` is null until the task has stored its control. A stop before that point is noticed
// by the task itself, which checks `stopped` as it stores the control.
void UpdateInstaller::stop() {
  std::lock_guard lock(state_mutex_);
  stopped_ = true;
  again_ = false;
  if (download_) download_->cancel();
}

void start_install(const std::shared_ptr<UpdateInstaller>& installer) {
  {
    std::lock_guard lock(A::state_mutex(*installer));
    if (A::stopped(*installer)) return;
    auto& download = A::download(*installer);
    const auto slowest = installer->settings().package_slowest_rate;
    // The old task still has `running` set, so the one spawned below may end at once. `again`
    // makes the old task call start_install when it finishes, so the fresh download is not lost.
    if (A::running(*installer) && download && download->hopeless(DOWNLOAD_STUCK_AFTER, slowest)) {
      download->cancel();
      A::again(*installer) = true;
    }
  }
  auto& rt = A::rt(*installer);
  boost::asio::co_spawn(rt.make_strand(), apply::download_and_verify(installer), rt.supervised("update install"));
}

namespace apply {

void publish_install_state(UpdateInstaller& inst, InstallPhase next) {
  UpdateInstallState state;
  {
    // The phase and its number change in one locked section, so a higher number means a later
    // phase. The emit follows outside the lock, so events may arrive out of order and `seq` tells
    // which is newer.
    std::lock_guard lock(A::state_mutex(inst));
    A::phase(inst) = next;
    state = {A::next_seq_locked(inst), std::move(next)};
  }
  A::app(inst).emit_install_state(state);

  // A slower publisher never overwrites the flag of a newer state.
  std::lock_guard tray(A::tray_mutex(inst));
  // If state 8 has already set the flag, a late state 7 stops here. The tray lock covers both this
  // comparison and the swap, so no other publisher gets in between.
  if (state.seq < A::tray_seq(inst)) return;
  const bool ready = std::holds_alternative<phase::Ready>(state.phase);
  auto old = A::app(inst).swap_restart_ready(ready);
  if (!old) return;  // no tray
  A::tray_seq(inst) = state.seq;
  if (*old != ready) A::app(inst).rebuild_tray();
}

namespace {
// The package is being installed: the tray no longer offers a restart that would find
// nothing to install. A later state sets the flag as it needs.
void withdraw_restart(UpdateInstaller& inst) {
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(A::state_mutex(inst));
    // Takes a number without storing or emitting a phase. A Ready state numbered earlier but still
    // on its way to the tray then cannot raise the flag again.
    seq = A::next_seq_locked(inst);
  }
  std::lock_guard tray(A::tray_mutex(inst));
  if (seq < A::tray_seq(inst)) return;
  auto old = A::app(inst).swap_restart_ready(false);
  if (!old) return;  // no tray
  A::tray_seq(inst) = seq;
  if (*old) A::app(inst).rebuild_tray();
}
}  // namespace

boost::asio::awaitable<void> download_and_verify(std::shared_ptr<UpdateInstaller> inst) {
  {
    std::lock_guard lock(A::state_mutex(*inst));
    // Test and set share one lock, so of two tasks spawned together only one goes on. Ending here
    // leaves the announced release in its slot, since it is taken further down.
    if (A::running(*inst) || A::prepared(*inst) || A::stopped(*inst)) co_return;
    A::running(*inst) = true;
  }
  // Whatever happens below, `running` is cleared at the end; a download ended as stuck
  // starts again then.
  struct ClearRunning {
    // Its own reference keeps the installer alive for the destructor and is what start_install
    // needs.
    std::shared_ptr<UpdateInstaller> inst;
    ~ClearRunning() {
      bool again = false;
      {
        std::lock_guard lock(A::state_mutex(*inst));
        A::running(*inst) = false;
        A::download(*inst).reset();
        again = std::exchange(A::again(*inst), false);
      }
      // Called after the lock is released, because start_install takes the same non-recursive
      // mutex. The exchange has already cleared the request, so it is used once.
      if (again) start_install(inst);
    }
  } clear_running{inst};

  auto release = plugin::take_announced_release(*inst);
  if (!release) {
    vantor::log::info(APPLY_LOG, "update install check", {{"result", "none"}});
    co_return;
  }
  // Passes 0 active transfers, so running transfers do not hold back a download; install_ready
  // passes the real count.
  auto vetted = check_release(release->signature, release->version, release->url, inst->installed(), 0,
                              inst->settings().manifest_url);
  if (!vetted) {
    // Nothing is published for a release that is not newer, so the page keeps the phase it had.
    if (vetted.error() == ReleaseCheckError::NotNewer) co_return;
    vantor::log::warn(APPLY_LOG, "install refused", {{"step", "release"}, {"detail", to_text(vetted.error())}});
    std::optional<std::string> version;
    // The announced text is passed on only if it parses as a version; otherwise the failure
    // carries none.
    if (parse_version(release->version)) version = release->version;
    publish_install_state(*inst, phase::Failed{version, InstallFailure::version});
    co_return;
  }
  const std::string v = to_text(*vetted);
  publish_install_state(*inst, phase::Downloading{v, 0, std::nullopt});

  auto control = std::make_shared<plugin::DownloadControl>();
  {
    std::lock_guard lock(A::state_mutex(*inst));
    A::download(*inst) = control;
    if (A::stopped(*inst)) control->cancel();  // the quit came first
  }
  // The job owns copies of all it uses. The release is copied, not moved, because it is stored
  // with the package after the download. Progress is published from wherever the job runs, which
  // works because publishing does its own locking.
  auto job = [inst, rel = *release, v, control]() {
    auto progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
      publish_install_state(*inst, phase::Downloading{v, received, total});
    };
    return plugin::download_package(inst->settings(), rel, progress, control.get());
  };
  auto got = co_await vantor::rt::blocking(A::rt(*inst), std::move(job));
  if (got && *got) {
    {
      // Stored before Ready is published, so that Ready is not announced for a package that is not
      // yet held.
      std::lock_guard lock(A::state_mutex(*inst));
      A::prepared(*inst) = PreparedUpdate{std::move(*release), std::move(**got)};
    }
    publish_install_state(*inst, phase::Ready{v});
    co_return;
  }
  // Stays `network` when the blocking call itself gave no result; otherwise the download's own
  // error decides. A cancelled download is also reported as `network`.
  InstallFailure code = InstallFailure::network;
  if (got) {
    switch (got->error()) {
      case plugin::DownloadErrc::too_large: code = InstallFailure::tooLarge; break;
      case plugin::DownloadErrc::signature: code = InstallFailure::signature; break;
      case plugin::DownloadErrc::network:
      case plugin::DownloadErrc::cancelled: code = InstallFailure::network; break;
    }
  }
  // `running` is still set here. ClearRunning acts after this, so a restarted download publishes
  // its states after this failure.
  publish_install_state(*inst, phase::Failed{v, code});
}

const char* to_text(InstallOutcome o) {
  switch (o) {
    case InstallOutcome::installed: return "installed";
    case InstallOutcome::notReady: return "notReady";
    case InstallOutcome::busy: return "busy";
    case InstallOutcome::refused: return "refused";
    case InstallOutcome::failed: return "failed";
  }
  return "failed";
}

boost::asio::awaitable<InstallOutcome> install_ready(std::shared_ptr<UpdateInstaller> inst, ApplyBridge bridge) {
  auto active = [&]() -> std::uint32_t {
    if (!bridge.active_transfers) return 1;
    auto n = bridge.active_transfers();
    return n ? *n : 1;  // a missing bridge counts as transfers running
  };
  PreparedUpdate update;
  std::string version;
  {
    std::unique_lock lock(A::state_mutex(*inst));
    // Also answers notReady while a download or another install runs, not only when no package
    // waits.
    if (A::running(*inst) || !A::prepared(*inst)) co_return InstallOutcome::notReady;
    // Package and `running` change hands in one locked section, so a second call finds nothing to
    // install and no download can start meanwhile.
    update = std::move(*A::prepared(*inst));
    A::prepared(*inst).reset();
    A::running(*inst) = true;
    const auto& r = update.release;
    // active() runs with the state lock held, so the bridge's callback must not call current(),
    // has_prepared() or stop(), which would wait for the same lock.
    auto vetted = check_release(r.signature, r.version, r.url, inst->installed(), active(),
                                inst->settings().manifest_url);
    if (!vetted && vetted.error() == ReleaseCheckError::TransfersActive) {
      // Parsed before the move below, because `r` refers into `update`.
      const auto busy_version = parse_version(r.version);
      A::prepared(*inst) = std::move(update);
      A::running(*inst) = false;
      // publish_install_state takes this mutex itself, so it must be free first.
      lock.unlock();
      if (busy_version) publish_install_state(*inst, phase::Busy{to_text(*busy_version)});
      co_return InstallOutcome::busy;
    }
    // Any other refusal drops the package: it is not put back, and a new attempt needs another
    // download.
    if (!vetted) {
      A::running(*inst) = false;
      lock.unlock();
      vantor::log::warn(APPLY_LOG, "install refused", {{"step", "release"}, {"detail", to_text(vetted.error())}});
      publish_install_state(*inst, phase::Failed{std::nullopt, InstallFailure::version});
      co_return InstallOutcome::refused;
    }
    version = to_text(*vetted);
  }
  // Asked again without the lock, as a transfer may have started since the check: 0 then and 2 now
  // still ends as busy, with the package put back.
  if (active() != 0) {
    {
      std::lock_guard lock(A::state_mutex(*inst));
      A::prepared(*inst) = std::move(update);  // replaces one that arrived meanwhile
      A::running(*inst) = false;
    }
    publish_install_state(*inst, phase::Busy{version});
    co_return InstallOutcome::busy;
  }
  withdraw_restart(*inst);
  if (bridge.install_notice) {
    auto notice = bridge.install_notice;
    co_await notice();
  }
  // `update` is captured by reference: it lives in the coroutine's frame, which stays suspended
  // until the job is done.
  auto job = [inst, &update] { return plugin::run_install(*inst, update); };
  auto installed = co_await vantor::rt::blocking(A::rt(*inst), std::move(job));
  {
    std::lock_guard lock(A::state_mutex(*inst));
    // The package is not put back after an attempt. With `running` cleared and `prepared` empty, a
    // later start_install can download again.
    A::running(*inst) = false;
  }
  // Success publishes no phase. A job that gave no result and one that answered false both count
  // as a failed install.
  if (installed && *installed) co_return InstallOutcome::installed;
  publish_install_state(*inst, phase::Failed{version, InstallFailure::install});
  if (bridge.install_failed) bridge.install_failed();
  co_return InstallOutcome::failed;
}

}  // namespace apply

namespace plugin {

std::optional<Release> take_announced_release(UpdateInstaller& inst) { return A::slot(inst).take(); }

bool run_install(UpdateInstaller& inst, const PreparedUpdate& update) {
  // Checks the very bytes about to be installed, which may have waited in memory for long. A
  // mismatch returns false before the platform installer is called, and install_ready reports it
  // as a failed install.
  if (!verify_package(inst.settings(), update.release, update.package)) return false;
  const auto& install = A::platform_install(inst);
  // An empty PlatformInstall also counts as a failure instead of being called.
  return install && install(update);
}

}  // namespace plugin
}  // namespace brindlex::update_notice
