#include "config/device_name.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include "keyfile/durable_file.hpp"
#include "util/unicode.hpp"

namespace vantor::config {

namespace {

// Far beyond any host name; a larger file is not read as one.
constexpr std::size_t HOSTNAME_FILE_LIMIT = 65536;

// A FIFO or device put at the path must not stall the start: regular files only.
std::optional<std::string> read_whole_file(const std::string& path) {
  auto content = keyfile::read_regular_file(path, HOSTNAME_FILE_LIMIT + 1);
  if (!content || content->size() > HOSTNAME_FILE_LIMIT) return std::nullopt;
  return std::string(content->begin(), content->end());
}

// Strips Unicode White_Space at both ends; the text is valid UTF-8.
std::string trim_white_space(std::string_view s) {
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    auto c = unicode::next_code_point(s, i);
    if (!c) break;
    if (!unicode::is_white_space(*c)) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  if (begin >= end) return {};
  return std::string(s.substr(begin, end - begin));
}

std::optional<std::string> from_hostname_file(const std::string& path) {
  auto content = read_whole_file(path);
  if (!content || !unicode::is_valid_utf8(*content)) return std::nullopt;
  return trim_white_space(*content);
}

std::optional<std::string> valid_utf8(std::optional<std::string> s) {
  if (s && unicode::is_valid_utf8(*s)) return s;
  return std::nullopt;
}

}  // namespace

std::string sanitize_device_name(std::string_view text, std::size_t max_bytes) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = unicode::next_code_point(text, i);
    if (!c) {
      ++i;  // a stray byte is dropped like a control character
      continue;
    }
    if (!unicode::is_control(*c)) unicode::append_utf8(kept, *c);
  }
  std::string name = unicode::to_nfc(kept).value_or(std::move(kept));
  if (name.size() <= max_bytes) return name;
  // Cut on a character boundary: back off over continuation bytes.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  name.resize(cut);
  return name;
}

DeviceNameSources system_device_name_sources() {
  DeviceNameSources s;
  s.env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  s.host_name = []() -> std::optional<std::string> {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return std::string(buf);
  };
  return s;
}

std::string default_device_name(const DeviceNameSources& sources) {
  // A source whose name sanitises to nothing falls through: peers need 1 to 64 bytes.
  auto usable = [](const std::optional<std::string>& raw) -> std::optional<std::string> {
    if (!raw) return std::nullopt;
    std::string name = sanitize_device_name(*raw, DEVICE_NAME_MAX_BYTES);
    if (name.empty()) return std::nullopt;
    return name;
  };
  if (auto n = usable(from_hostname_file(sources.hostname_file))) return *n;
  if (sources.env) {
    for (const char* var : {"COMPUTERNAME", "HOSTNAME"})
      if (auto n = usable(valid_utf8(sources.env(var)))) return *n;
  }
  if (sources.host_name)
    if (auto n = usable(valid_utf8(sources.host_name()))) return *n;
  return std::string(FALLBACK_DEVICE_NAME);
}

std::string default_device_name() { return default_device_name(system_device_name_sources()); }

}  // namespace vantor::config
