#pragma once
// The updater's two trips to the update host: the manifest (which release is
// announced) and the package. Both block; run them on the blocking pool.
//
// Manifest: {"version": "...", "platforms": {"linux-x86_64": {"url", "signature"}}}, or
// "url" and "signature" at the top level. Everything in it comes from the host and is
// vetted (check_release) and verified (Minisign) before it is used.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "update_notice/settings.hpp"
#include "update_notice/version.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace brindlex::update_notice {

struct Release {
  std::string version;    // as announced
  std::string url;        // the package's download address
  std::string signature;  // Base64 of a Minisign signature file
  bool operator==(const Release&) const = default;
};

// The release announced by the last check, taken by the in-app install.
class AnnouncedReleaseSlot {
 public:
  void put(Release r) {
    std::lock_guard lock(mutex_);
    release_ = std::move(r);
  }
  std::optional<Release> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(release_, std::nullopt);
  }
  void clear() { (void)take(); }

 private:
  std::mutex mutex_;
  std::optional<Release> release_;
};

struct NoInformation {};
struct FetchFailed {};
using FetchOutcome = std::variant<Version, NoInformation, FetchFailed>;

inline constexpr std::string_view APPLY_LOG = "brindlex_desktop::update_notice::apply";

namespace plugin {

inline constexpr std::uint64_t MANIFEST_MAX = 1 << 20;
inline constexpr std::uint64_t PACKAGE_MAX = 64ull << 20;

struct NoRelease {};  // "204 No Content"
enum class CheckErrc {
  no_success_status,  // any status outside 200-299 other than 204, redirects included
  platform_missing,   // the manifest has no entry for this platform
  transport,          // no connection, time limit, secure channel
  unreadable,         // the answer is no readable manifest
};
using CheckAnswer = std::variant<Release, NoRelease, CheckErrc>;

// Asks the host for the announced release, whatever its version.
CheckAnswer check_latest(const UpdaterSettings& settings);
// The manifest's body as the host sent it: the release for `platform`, platform_missing
// or unreadable.
CheckAnswer read_manifest(vantor::ByteView body, const std::string& platform);

struct FetchHook {
  UpdaterSettings settings;
  std::shared_ptr<AnnouncedReleaseSlot> slot;
};
// Empties the slot, asks the host and leaves a usable release in the slot.
FetchOutcome fetch_latest_blocking(const FetchHook& hook);

// A running download as others see it: how fast it has lately been, and a way to end it.
class DownloadControl {
 public:
  using Clock = std::chrono::steady_clock;
  DownloadControl() : DownloadControl(Clock::now()) {}
  explicit DownloadControl(Clock::time_point start) : start_(start) { samples_.push_back({start, 0}); }
  // `n` more bytes arrived at `at`.
  void received(std::uint64_t n, Clock::time_point at = Clock::now());
  // Running for at least `window`, and fewer than `rate` bytes a second came over the
  // last `window`: a download that nothing came for, and one that only trickles.
  bool behind(std::chrono::seconds window, std::uint64_t rate, Clock::time_point now = Clock::now()) const;
  // What the download must finish: the announced size, and when its time is up.
  void plan(std::optional<std::uint64_t> total, Clock::time_point deadline);
  // The rate the rest needs to arrive in the time left; 0 without an announced size.
  std::uint64_t needed_rate(Clock::time_point now = Clock::now()) const;
  // Behind the rate that would still finish it in its time, or behind `slowest`: a
  // download that cannot succeed any more.
  bool hopeless(std::chrono::seconds window, std::uint64_t slowest, Clock::time_point now = Clock::now()) const;
  void cancel() { cancel_.store(true); }
  bool cancelled() const { return cancel_.load(); }
  const std::atomic<bool>* cancel_flag() const { return &cancel_; }

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t total;  // bytes received up to `at`
  };
  mutable std::mutex mutex_;
  Clock::time_point start_;
  std::uint64_t total_ = 0;
  std::optional<std::uint64_t> expected_;
  std::optional<Clock::time_point> deadline_;
  std::deque<Sample> samples_;  // oldest first, about four a second at most
  std::atomic<bool> cancel_{false};
};

enum class DownloadErrc { network, signature, too_large, cancelled };
// Downloads the package of a release (600 s, 64 MiB; less over the settings' stall
// limit than would finish it in its time, or than their slowest rate, ends it), then verifies its Minisign signature with the
// settings' key and that it names the announced version. `on_progress` gets the bytes
// received so far and the announced total.
vantor::Result<vantor::Bytes, DownloadErrc> download_package(
    const UpdaterSettings& settings, const Release& release,
    const std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>& on_progress,
    DownloadControl* control = nullptr);

// The updater's verification of package bytes against a release.
bool verify_package(const UpdaterSettings& settings, const Release& release, vantor::ByteView bytes);

}  // namespace plugin
}  // namespace brindlex::update_notice
