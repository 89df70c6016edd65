#pragma once
// The start configuration: config.toml (startup options only, never secrets and never
// the run-time settings), the BRINDLEX_KEY_STORE variable and the host's overrides.
// config.toml is the user's own file: every key and value is checked before use.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/paths.hpp"
#include "state/error.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::config {

enum class KeyStoreKind : std::uint8_t { os = 0, file = 1 };

// An IPv4 or IPv6 address with a port.
struct SocketAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  std::uint16_t port = 0;

  // "1.2.3.4:80" or "[::1]:80"; none for anything else.
  static std::optional<SocketAddress> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

struct FileOptions {
  std::optional<SocketAddress> listen;
  std::optional<KeyStoreKind> key_store;
  std::optional<bool> discovery;
  std::optional<bool> clipboard;
};

struct Overrides {
  std::optional<SocketAddress> listen;
  std::optional<KeyStoreKind> key_store;
  std::optional<std::string> env_key_store;  // the value of BRINDLEX_KEY_STORE
  bool no_discovery = false;
  bool no_clipboard = false;
};

struct Config {
  std::optional<SocketAddress> listen;
  KeyStoreKind key_store = KeyStoreKind::os;
  bool key_store_chosen = false;
  bool discovery = true;
  bool clipboard = true;
};

struct ConfigError {
  std::string path;     // the file's path as display text
  std::string message;  // the first failed check
};
// "<path>: <message>", as the desktop shows it.
std::string to_text(const ConfigError& e);

constexpr std::size_t MAX_CONFIG_BYTES = 65536;

// Missing file: every option absent.
Result<FileOptions, ConfigError> read_config_file(const std::filesystem::path& path);
Result<FileOptions, ConfigError> parse(std::string_view path, ByteView bytes);

// Key store: the override, else a non-empty BRINDLEX_KEY_STORE ("os" or "file" exactly),
// else the file's key_store, else os. Fails only on a bad BRINDLEX_KEY_STORE, as Io
// "key store must be `os` or `file`".
Result<Config, state::StateError> resolve(const FileOptions& file, const Overrides& overrides);

using LoadError = std::variant<PathError, ConfigError, state::StateError>;
Result<Config, LoadError> load(const EnvSource& env);

// Puts `key_store = "file"` at the top of config.toml, creating the file (and its
// folder) when missing and keeping every other line as it was. Refused when the file is
// not valid, already names a key store or has no write permission for its owner. The new
// file replaces the old one whole, with the old one's mode; a link to the file stays a
// link and its target gets the line.
Result<void, ConfigError> write_key_store_file(const std::filesystem::path& path);

}  // namespace vantor::config
