/*
 * Asks the update host for its manifest, reduces the answer to what the notice needs, and
 * downloads the package of a release. A usable release is left in the hook's slot, while its
 * parsed version goes back to the caller for comparison. During a download the chunk callback
 * feeds byte counts to DownloadControl, and the keep-going callback asks it whether the pace still
 * suffices. The package bytes are returned only after their signature and signed version hold.
 */
#include "update_notice/plugin.hpp"

#include <nlohmann/json.hpp>

#include "update_notice/http.hpp"
#include "update_notice/minisign.hpp"
#include "util/log.hpp"

namespace brindlex::update_notice::plugin {
namespace {

using nlohmann::json;
using vantor::unexpected;

// The pointer leads into `obj` and is valid only while that document lives; read_manifest copies
// the strings into the Release before returning.
const std::string* string_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

CheckAnswer read_manifest(vantor::ByteView body, const std::string& platform) {
  // The last argument turns parse exceptions off, so broken JSON arrives as a discarded value.
  json doc = json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return CheckErrc::unreadable;
  const std::string* version = string_member(doc, "version");
  if (!version) return CheckErrc::unreadable;
  const json* entry = &doc;
  if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
    if (!platforms->is_object()) return CheckErrc::unreadable;
    auto it = platforms->find(platform);
    if (it == platforms->end()) return CheckErrc::platform_missing;
    if (!it->is_object()) return CheckErrc::unreadable;
    entry = &*it;
  }
  const std::string* url = string_member(*entry, "url");
  const std::string* signature = string_member(*entry, "signature");
  // A manifest without "platforms" may carry url and signature at the top level; lacking them
  // there, it offers nothing for this platform. A platform entry that lacks them is broken.
  // fetch_latest_blocking reports the first as no information and the second as a failure.
  if (!url || !signature) return entry == &doc ? CheckErrc::platform_missing : CheckErrc::unreadable;
  return Release{*version, *url, *signature};
}

CheckAnswer check_latest(const UpdaterSettings& settings) {
  http::Request req;
  req.url = settings.manifest_url;
  req.user_agent = settings.user_agent;
  req.accept = "application/json";
  req.timeout = settings.manifest_timeout;
  req.max_body = MANIFEST_MAX;
  auto resp = http::get(req);
  if (!resp) {
    // A manifest over the cap is no manifest we can read.
    return resp.error() == http::HttpErrc::too_large ? CheckErrc::unreadable : CheckErrc::transport;
  }
  if (resp->status == 204) return NoRelease{};
  if (resp->status < 200 || resp->status > 299) return CheckErrc::no_success_status;
  return read_manifest(resp->body, settings.platform);
}

FetchOutcome fetch_latest_blocking(const FetchHook& hook) {
  // Cleared before the request, so a failed or empty check leaves no release from an earlier one.
  // The slot is filled again only once the version parses.
  hook.slot->clear();
  auto answer = check_latest(hook.settings);
  if (auto* release = std::get_if<Release>(&answer)) {
    auto v = parse_version(release->version);
    if (!v) return NoInformation{};
    hook.slot->put(std::move(*release));
    return *v;
  }
  if (std::holds_alternative<NoRelease>(answer)) return NoInformation{};
  switch (std::get<CheckErrc>(answer)) {
    case CheckErrc::no_success_status:
    case CheckErrc::platform_missing:
      return NoInformation{};
    case CheckErrc::transport:
    case CheckErrc::unreadable:
      break;
  }
  return FetchFailed{};
}

void DownloadControl::received(std::uint64_t n, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  total_ += n;
  // Samples hold running totals, at least 250 ms apart; chunks in between only raise the newest
  // total. `samples_` must not be empty here. The trimming below tests the second entry, so one
  // sample older than a minute stays as the base for a full window.
  if (at - samples_.back().at >= std::chrono::milliseconds(250)) samples_.push_back({at, total_});
  else samples_.back().total = total_;
  // Samples older than a minute serve no window in use.
  while (samples_.size() > 2 && at - samples_[1].at > std::chrono::minutes(1)) samples_.pop_front();
}

bool DownloadControl::behind(std::chrono::seconds window, std::uint64_t rate, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  // No verdict before a full window has passed, so a slow start is not held against the download.
  // After that, with a 10 second window, a rate of 1000, 50000 bytes in total and 42000 before the
  // window, 8000 is less than 10000 and the answer is true.
  if (now - start_ < window) return false;
  // The newest sample at or before the window's start (the bytes since then came in it).
  const auto from = now - window;
  std::uint64_t before = 0;
  for (const auto& s : samples_) {
    if (s.at > from) break;
    before = s.total;
  }
  const auto seconds = static_cast<std::uint64_t>(window.count());
  return total_ - before < rate * seconds;
}

void DownloadControl::plan(std::optional<std::uint64_t> total, Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  expected_ = total;
  deadline_ = deadline;
}

std::uint64_t DownloadControl::needed_rate(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  // With an unknown size, no plan yet or nothing left there is no needed rate, and hopeless()
  // falls back to the slowest allowed one.
  if (!expected_ || !deadline_ || *expected_ <= total_) return 0;
  const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - now).count();
  // With 10000 bytes and 3000 ms left, the result is 3334 a second. Rounding down would give 3333,
  // which ends one byte short.
  const std::uint64_t rest = *expected_ - total_;
  if (left_ms <= 0) return rest;  // nothing can arrive in time
  // Rounded up: the rest in whole bytes a second.
  return (rest * 1000 + static_cast<std::uint64_t>(left_ms) - 1) / static_cast<std::uint64_t>(left_ms);
}

bool DownloadControl::hopeless(std::chrono::seconds window, std::uint64_t slowest, Clock::time_point now) const {
  // Both calls lock the mutex themselves, so it must not be held here.
  return behind(window, std::max(slowest, needed_rate(now)), now);
}

bool verify_package(const UpdaterSettings& settings, const Release& release, vantor::ByteView bytes) {
  return bool(minisign::verify_release(settings.public_key, release.signature, bytes, release.version));
}

vantor::Result<vantor::Bytes, DownloadErrc> download_package(
    const UpdaterSettings& settings, const Release& release,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& on_progress, DownloadControl* control) {
  http::Request req;
  req.url = release.url;
  req.user_agent = settings.user_agent;
  req.accept = "application/octet-stream";
  req.timeout = settings.package_timeout;
  req.max_body = PACKAGE_MAX;
  req.stall_limit = settings.package_stall_limit;
  req.stall_rate = settings.package_slowest_rate;
  // Taken before the request starts, so time spent connecting counts against the package's time
  // too.
  const auto deadline = DownloadControl::Clock::now() + settings.package_timeout;
  if (control) {
    req.cancel = control->cancel_flag();
    // A trickle that cannot finish the package in its time ends once the stall limit
    // has shown it, not when the time is up.
    req.keep_going = [control, &settings] {
      return !control->hopeless(settings.package_stall_limit, settings.package_slowest_rate);
    };
  }
  std::uint64_t received = 0;
  bool planned = false;
  req.on_chunk = [&](vantor::ByteView chunk, std::optional<std::uint64_t> total) {
    if (control && !planned) {
      control->plan(total, deadline);
      planned = true;
    }
    if (control) control->received(chunk.size());
    // A shift by 18 numbers the 256 KiB blocks: going from 262000 to 263000 bytes moves from block
    // 0 to 1 and reports. A chunk that crosses several blocks reports once.
    const std::uint64_t before = received;
    received += chunk.size();
    // Once per 256 KiB crossed, not once per chunk.
    if ((before >> 18) != (received >> 18) && on_progress) on_progress(received, total);
    return true;
  };
  auto resp = http::get(req);
  auto failed = [&](DownloadErrc code, std::string_view why) {
    vantor::log::info(APPLY_LOG, "update download failed",
                      {{"version", release.version}, {"error", std::string(why)},
                       {"received", static_cast<std::int64_t>(received)}});
    return unexpected(code);
  };
  // Tested before the other errors, so a cancelled request is not reported as a network failure.
  // Once a response is complete, a late cancel no longer matters here.
  if (!resp && control && control->cancelled()) return failed(DownloadErrc::cancelled, "cancelled");
  if (!resp) {
    const char* why = resp.error() == http::HttpErrc::aborted ? "too slow to finish in time" : http::to_text(resp.error());
    return failed(resp.error() == http::HttpErrc::too_large ? DownloadErrc::too_large : DownloadErrc::network, why);
  }
  // Checked before the signature, so an error page counts as a network failure and not as a bad
  // signature.
  if (resp->status < 200 || resp->status > 299)
    return failed(DownloadErrc::network, "status " + std::to_string(resp->status));
  if (auto v = minisign::verify_release(settings.public_key, release.signature, resp->body, release.version); !v) {
    vantor::log::warn(APPLY_LOG, "install refused", {{"step", "signature"}, {"detail", minisign::to_text(v.error())}});
    return unexpected(DownloadErrc::signature);
  }
  return std::move(resp->body);
}

}  // namespace brindlex::update_notice::plugin
