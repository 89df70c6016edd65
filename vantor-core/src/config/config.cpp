/*
 * Builds the start configuration from config.toml, the environment and the overrides. load finds
 * the path, read_config_file fetches a bounded number of bytes, parse checks them and fills
 * FileOptions, and resolve layers overrides over file values over defaults. The first error ends
 * the chain and is returned. Options the file does not name stay empty until resolve, which is how
 * it tells "not set" from a value equal to the default. The text form of SocketAddress is read and
 * written here too.
 */
#include "config/config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <toml++/toml.h>

#include "keyfile/durable_file.hpp"
#include "util/socket_addr.hpp"
#include "util/unicode.hpp"

namespace vantor::config {
namespace {

using unicode::append_utf8;
using unicode::is_valid_utf8;
using unicode::next_code_point;

// Matched anywhere in the lowercased key, so "My_Token_2" is caught as well.
constexpr std::string_view SECRET_WORDS[] = {"token", "secret", "password", "capability", "rendezvous"};
// These keys are rejected like unknown ones, but with a message that says where the setting
// belongs.
constexpr std::string_view RUNTIME_SETTINGS[] = {"clipboard_sync",   "max_clipboard_size",
                                                 "show_source_device", "deliver_latest_on_reconnect",
                                                 "incoming_dir",     "min_free_space_margin"};
constexpr std::size_t KEY_QUOTE_CHARS = 48;

std::string io_description(int err) {
  if (err == EISDIR) return "is a directory";
  return std::string(kind_description(kind_from_errno(err)));
}

ConfigError cannot_read(const std::string& path, int err) {
  return ConfigError{path, "cannot be read (" + io_description(err) + ")"};
}

// The key as a double-quoted literal, cut to 48 characters, "..." after a longer one.
std::string quote_key(std::string_view key) {
  std::string out = "\"";
  std::size_t i = 0, chars = 0;
  while (i < key.size() && chars < KEY_QUOTE_CHARS) {
    // Advances `i` past the whole character, so the cut at 48 never splits one.
    auto cp = next_code_point(key, i);
    if (!cp) break;  // the document is valid UTF-8, so this does not happen
    ++chars;
    char32_t c = *cp;
    // `continue` here moves on to the next character of the key, skipping the printable check
    // below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (!unicode::is_printable(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
  // A key of exactly 48 characters ends with `i` at its end and gets no dots; one of 49 does.
  if (i < key.size()) out += "...";
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The message of the first rule the key breaks; empty when the key is accepted.
std::string apply_key_rules(std::string_view key, const toml::node& value, FileOptions& out) {
  // The secret check comes first, so it wins over the other rules. Only top-level keys arrive
  // here: a table such as [network] is judged by its own name and refused as unknown.
  const std::string lower = ascii_lower(key);
  for (auto word : SECRET_WORDS)
    if (lower.find(word) != std::string::npos) return "config.toml must not contain secrets";

  if (key == "listen") {
    const auto* s = value.as_string();
    if (!s) return "must be a string";
    auto addr = SocketAddress::parse(s->get());
    if (!addr) return "must be a socket address, ip:port";
    out.listen = *addr;
    return {};
  }
  if (key == "key_store") {
    const auto* s = value.as_string();
    if (!s) return "must be a string";
    if (s->get() == "os") out.key_store = KeyStoreKind::os;
    else if (s->get() == "file") out.key_store = KeyStoreKind::file;
    else return "must be \"os\" or \"file\"";
    return {};
  }
  if (key == "discovery" || key == "clipboard") {
    const auto* b = value.as_boolean();
    if (!b) return "must be true or false";
    (key == "discovery" ? out.discovery : out.clipboard) = b->get();
    return {};
  }
  for (auto setting : RUNTIME_SETTINGS)
    if (key == setting) return "a run-time setting: change it with `brindlex config set`";
  return "is not a known key";
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  // At most five digits keeps the sum at 99999 or below, so it cannot overflow. "70000" passes
  // here and fails the range check below, while "0" is accepted.
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress a;
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    // For "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    a.is_v6 = true;
    if (::inet_pton(AF_INET6, host.c_str(), a.ip.data()) != 1) return std::nullopt;
  } else {
    // An IPv6 address without brackets, such as "::1:80", is split at its last colon and then
    // fails as IPv4.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    // Fills only the first 4 bytes. The other 12 stay zero, which the defaulted comparison relies
    // on.
    if (::inet_pton(AF_INET, host.c_str(), a.ip.data()) != 1) return std::nullopt;
  }
  auto p = parse_port(port);
  if (!p) return std::nullopt;
  a.port = *p;
  return a;
}

std::string SocketAddress::to_string() const {
  const std::string host = ip_text(is_v6, ip);
  if (is_v6) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string to_text(const ConfigError& e) { return e.path + ": " + e.message; }

Result<FileOptions, ConfigError> read_config_file(const std::filesystem::path& path) {
  const std::string shown = path.string();
  // One byte over the limit tells "too large" from "exactly at it".
  auto buf = keyfile::read_regular_file(path, MAX_CONFIG_BYTES + 1);
  if (!buf) {
    const IoError& e = buf.error();
    // A missing file is a normal start with no options set, not an error.
    if (e.os_code == ENOENT) return FileOptions{};
    // An os_code of 0 marks a failure without a system error number, which is described by its own
    // text instead.
    if (e.os_code != 0) return unexpected(cannot_read(shown, e.os_code));
    return unexpected(ConfigError{shown, "cannot be read (" + e.text() + ")"});
  }
  return parse(shown, *buf);
}

Result<FileOptions, ConfigError> parse(std::string_view path, ByteView bytes) {
  auto fail = [&](std::string message) { return unexpected(ConfigError{std::string(path), std::move(message)}); };
  if (bytes.size() > MAX_CONFIG_BYTES) return fail("is larger than 64 KiB");
  // A byte order mark is itself valid UTF-8, so the check below would let it through.
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
    return fail("starts with a byte order mark");
  const std::string_view text = as_text(bytes);
  if (!is_valid_utf8(text)) return fail("is not valid UTF-8");

  toml::table doc;
  try {
    doc = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    std::string msg = "is not valid TOML";
    // The position is added only when the parser knows it; lines and columns count from 1.
    if (at.line > 0 && at.column > 0)
      msg += " at line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
    return fail(std::move(msg));
  }

  // Byte-wise order, so the first error reported does not depend on the reader.
  std::vector<std::pair<std::string_view, const toml::node*>> keys;
  // The views and pointers borrow from `doc`, which has to outlive the loop below.
  for (const auto& [k, v] : doc) keys.emplace_back(k.str(), &v);
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                        [](char x, char y) {
                                          // Where char is signed, bytes from 0x80 up would
                                          // otherwise sort before ASCII.
                                          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                        });
  });
  FileOptions out;
  for (const auto& [key, node] : keys) {
    std::string why = apply_key_rules(key, *node, out);
    // Options already taken from earlier keys are dropped with `out`: a file with one bad key
    // contributes nothing.
    if (!why.empty()) return fail("key " + quote_key(key) + ": " + why);
  }
  return out;
}

// key_store_chosen is set whenever a source names a store, so an explicit "os" can be told from
// the default. An empty environment variable counts as unset and lets the file decide, but a wrong
// value is an error and does not fall back to the file.
Result<Config, state::StateError> resolve(const FileOptions& file, const Overrides& overrides) {
  Config c;
  if (overrides.key_store) {
    c.key_store = *overrides.key_store;
    c.key_store_chosen = true;
  } else if (overrides.env_key_store && !overrides.env_key_store->empty()) {
    // Exact and case-sensitive; a value that was not valid Unicode can never match.
    const auto& v = *overrides.env_key_store;
    if (v == "file") c.key_store = KeyStoreKind::file;
    else if (v == "os") c.key_store = KeyStoreKind::os;
    else return unexpected(state::StateError::io_other("key store must be `os` or `file`"));
    c.key_store_chosen = true;
  } else if (file.key_store) {
    // On this platform the file's choice counts; headless machines rely on it.
    c.key_store = *file.key_store;
    c.key_store_chosen = true;
  }
  c.listen = overrides.listen ? overrides.listen : file.listen;
  // The override can only switch the feature off. Without it the file decides, and an absent
  // option means on.
  c.discovery = overrides.no_discovery ? false : file.discovery.value_or(true);
  c.clipboard = overrides.no_clipboard ? false : file.clipboard.value_or(true);
  return c;
}

Result<Config, LoadError> load(const EnvSource& env) {
  auto path = config_path(env);
  if (!path) return unexpected(LoadError(std::move(path).error()));
  auto file = read_config_file(*path);
  if (!file) return unexpected(LoadError(std::move(file).error()));
  // Only the environment value is filled in, so listen, discovery and clipboard come from the file
  // or the defaults.
  Overrides o;
  o.env_key_store = env.get("BRINDLEX_KEY_STORE");
  auto c = resolve(*file, o);
  if (!c) return unexpected(LoadError(std::move(c).error()));
  return *c;
}

}  // namespace vantor::config
