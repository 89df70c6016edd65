#pragma once
// The in-app install: after a check has found a release, the install task vets it,
// downloads the package (64 MiB at most), has it verified and holds it in memory
// until the user asks for the restart; the apply operation then installs it.
// Every change is published as an UpdateInstallState (the page's event and the
// tray's restart flag).
//
// Locking: the state lock guards `prepared`, `phase` and `running` and is held only
// for short sections, never across a wait or while publishing; publishing takes the
// tray lock after releasing the state lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "update_notice/plugin.hpp"
#include "update_notice/settings.hpp"
#include "update_notice/version.hpp"
#include "util/bytes.hpp"

namespace vantor::rt {
class Runtime;
}

namespace brindlex::update_notice {

// A later install start (after "Check now") ends a download that received less over
// this long than it needs to finish in its time (at least the settings' slowest rate),
// and downloads afresh.
inline constexpr std::chrono::seconds DOWNLOAD_STUCK_AFTER{5};

// rolledBack: installed, but its first run ended early and the previous version runs again.
enum class InstallFailure { network, signature, version, tooLarge, install, rolledBack };
const char* to_text(InstallFailure f);

namespace phase {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Downloading {
  std::string version;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  bool operator==(const Downloading&) const = default;
};
struct Ready {
  std::string version;
  bool operator==(const Ready&) const = default;
};
struct Busy {
  std::string version;
  bool operator==(const Busy&) const = default;
};
struct Failed {
  std::optional<std::string> version;
  InstallFailure code = InstallFailure::network;
  bool operator==(const Failed&) const = default;
};
}  // namespace phase
using InstallPhase = std::variant<phase::Idle, phase::Downloading, phase::Ready, phase::Busy, phase::Failed>;

struct UpdateInstallState {
  std::uint64_t seq = 0;
  InstallPhase phase;
};
nlohmann::ordered_json to_json(const UpdateInstallState& s);

struct PreparedUpdate {
  Release release;
  vantor::Bytes package;
};

// What the installer needs of the shell: the page's event and the tray's flag.
class InstallerApp {
 public:
  virtual ~InstallerApp() = default;
  // "update-install-state" to every web view; failures are the shell's to ignore.
  virtual void emit_install_state(const UpdateInstallState& state) = 0;
  // Swaps the tray's restart flag; none when there is no tray.
  virtual std::optional<bool> swap_restart_ready(bool ready) = 0;
  virtual void rebuild_tray() = 0;
};

// Installs verified package bytes on this system; false when that failed and the
// installed program was left as it was. True also when the new version was quit
// during its trial: the program quits then, whichever version stays.
using PlatformInstall = std::function<bool(const PreparedUpdate&)>;

class UpdateInstaller {
 public:
  UpdateInstaller(std::shared_ptr<InstallerApp> app, std::shared_ptr<AnnouncedReleaseSlot> slot, Version installed,
                  UpdaterSettings settings, vantor::rt::Runtime& rt, PlatformInstall platform_install);

  UpdateInstallState current();
  const Version& installed() const { return installed_; }
  const UpdaterSettings& settings() const { return settings_; }

  // Whether a package waits (tests, diagnostics).
  bool has_prepared();
  // The program quits: a download under way ends within about a second, and no
  // install task starts a new one.
  void stop();

 private:
  friend struct InstallerAccess;  // the task, publishing and the apply operation
  std::uint64_t next_seq_locked();

  std::shared_ptr<InstallerApp> app_;
  std::shared_ptr<AnnouncedReleaseSlot> slot_;
  Version installed_;
  UpdaterSettings settings_;
  vantor::rt::Runtime& rt_;
  PlatformInstall platform_install_;

  std::mutex tray_mutex_;
  std::uint64_t tray_seq_ = 0;

  std::mutex state_mutex_;
  std::optional<PreparedUpdate> prepared_;
  InstallPhase phase_ = phase::Idle{};
  bool running_ = false;
  std::shared_ptr<plugin::DownloadControl> download_;  // while the task downloads
  bool again_ = false;  // the task downloads afresh once it ends
  bool stopped_ = false;
  std::uint64_t seq_ = 0;
};

// Spawns the install task and returns at once (the notice's install starter). A
// download that is stuck is ended first and started again.
void start_install(const std::shared_ptr<UpdateInstaller>& installer);

namespace apply {

// The install task: vet, download, verify, hold.
boost::asio::awaitable<void> download_and_verify(std::shared_ptr<UpdateInstaller> installer);
// Stores the phase, emits it and updates the tray's restart flag.
void publish_install_state(UpdateInstaller& installer, InstallPhase phase);

enum class InstallOutcome { installed, notReady, busy, refused, failed };
const char* to_text(InstallOutcome o);

// What the apply operation needs of the engine bridge.
struct ApplyBridge {
  // The snapshot's activeTransfers; none when the bridge state is missing.
  std::function<std::optional<std::uint32_t>()> active_transfers;
  // Sends the install notice and waits for its answer, at most 15 s; may be empty.
  std::function<boost::asio::awaitable<void>()> install_notice;
  // The install-failed notice (no answer); may be empty.
  std::function<void()> install_failed;
};

// Installs the waiting package: the engine bridge's apply operation.
boost::asio::awaitable<InstallOutcome> install_ready(std::shared_ptr<UpdateInstaller> installer, ApplyBridge bridge);

}  // namespace apply

namespace plugin {
// Takes the release the last check announced, leaving the slot empty.
std::optional<Release> take_announced_release(UpdateInstaller& installer);
// Verifies the package once more and installs it.
bool run_install(UpdateInstaller& installer, const PreparedUpdate& update);
}  // namespace plugin

}  // namespace brindlex::update_notice
