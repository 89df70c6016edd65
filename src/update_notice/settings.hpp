#pragma once
// The updater's settings: where the manifest lives, the key that signs releases and
// how requests are made. The program uses builtin_settings(); tests pass their own.
#include <chrono>
#include <cstdint>
#include <string>

namespace brindlex::update_notice {

// A server that stops sending mid-download, or only trickles, must not hold the install
// for the whole time limit: a download slower than this rate over this time has failed.
inline constexpr std::chrono::seconds PACKAGE_STALL_LIMIT{30};
inline constexpr std::uint64_t PACKAGE_SLOWEST_RATE = 1024;  // bytes a second

struct UpdaterSettings {
  std::string manifest_url;        // "https://<host>/updates/desktop/latest.json"
  std::string public_key;          // Base64 of a Minisign public-key file
  std::string user_agent = "brindlex-desktop";
  std::string platform = "linux-x86_64";  // this program's entry in the manifest's platforms
  std::chrono::milliseconds manifest_timeout{10'000};
  std::chrono::milliseconds package_timeout{600'000};
  // A package download slower than the rate over the limit's time has failed.
  std::chrono::seconds package_stall_limit = PACKAGE_STALL_LIMIT;
  std::uint64_t package_slowest_rate = PACKAGE_SLOWEST_RATE;
};

// The manifest address with the configured update host, and the built-in key.
UpdaterSettings builtin_settings();

// The manifest URL up to and including the "/" after its host.
std::string manifest_origin(const std::string& manifest_url);

}  // namespace brindlex::update_notice
