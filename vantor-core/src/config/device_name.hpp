#pragma once
// The name this device shows to its peers: UTF-8 of 1 to 64 bytes, no C0 or C1
// control characters, NFC.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::config {

inline constexpr std::size_t DEVICE_NAME_MAX_BYTES = 64;
inline constexpr std::string_view FALLBACK_DEVICE_NAME = "brindlex";

// Drops C0 and C1 control characters (and any byte that is not valid UTF-8), takes
// the NFC form, then cuts to at most max_bytes on a character boundary. No trimming;
// the result may be empty.
std::string sanitize_device_name(std::string_view text, std::size_t max_bytes);

// Where the default name may come from, in the order they are tried.
struct DeviceNameSources {
  std::string hostname_file = "/etc/hostname";
  // An environment variable's value, none when unset.
  std::function<std::optional<std::string>(const char* name)> env;
  // The kernel's host name, none when it cannot be read.
  std::function<std::optional<std::string>()> host_name;
};
// The process's real environment and gethostname().
DeviceNameSources system_device_name_sources();

// The first source that yields a name that is still non-empty once sanitised:
// /etc/hostname (trimmed of white space), COMPUTERNAME, HOSTNAME, the host name,
// then "brindlex". Never fails and never empty.
std::string default_device_name(const DeviceNameSources& sources);
std::string default_device_name();

}  // namespace vantor::config
