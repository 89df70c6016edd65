#pragma once
// The start helpers that build the engine's first shared parts: the relay connection
// context, the default host services handed to the transfer engine, and the handle
// swap in the start options. The records are kept to what these helpers fill; the
// engine start and the transfer engine build on them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/discovery_link.hpp"
#include "keystore/key_store.hpp"
#include "relay_client/error.hpp"
#include "relay_client/tls.hpp"
#include "store/state_db.hpp"
#include "transfer/fs.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"
#include "util/socket_addr.hpp"

namespace vantor::engine::relay {
// Defined by the relay management (engine/relay/tables.hpp): the listener per planned
// relay, and the relay status last published for each.
struct ListenerTable;
struct StatusTable;
}  // namespace vantor::engine::relay

namespace vantor::clipboard {
class ClipboardBackend;
}
namespace vantor::engine::settings {
class SettingsStore;
}

namespace vantor::engine {

// The kind of host the engine runs in. Only the desktop host is built here; the
// others keep their seams.
enum class Host : std::uint8_t { Desktop = 0, Mobile = 1, Browser = 2 };

// How peers are found on the local network.
enum class Discovery : std::uint8_t { Off, System, Host };

// How network changes are noticed: the engine's own monitor polls every 5 s.
struct NetworkWatch {
  enum class Kind : std::uint8_t { Off, System, Host };
  Kind kind = Kind::Off;
  std::optional<std::chrono::milliseconds> poll;  // Host: its interval, if polled
};

inline constexpr std::uint64_t PLATFORM_LINUX = 1;

struct StartOptions {
  std::optional<std::uint64_t> event_buffer_limit;  // none: 4 MiB per connection
  Discovery discovery = Discovery::Off;
  // Starts the mDNS service (System) or the host's (Host); none: discovery unavailable.
  discovery_link::Starter discovery_starter;
  std::uint64_t platform = PLATFORM_LINUX;
  std::filesystem::path state_dir;
  std::string device_name;
  std::string agent;
  std::vector<Bytes> relay_roots;          // extra trust roots (DER) for relay TLS
  std::optional<std::filesystem::path> incoming_dir;
  NetworkWatch network_watch;
  SocketAddr listen = SocketAddr::v4_loopback(0);
  keystore::KeyStorePtr key_store;         // the host's store, then the timed one around it
  transfer::fs::FileHookPtr file_hook;     // the host's own file operations; null: the OS's
  std::shared_ptr<clipboard::ClipboardBackend> clipboard;
  std::shared_ptr<settings::SettingsStore> settings_store;
  bool daemon = false;
  Host host = Host::Desktop;
};

}  // namespace vantor::engine

namespace vantor::engine::start {

// What every relay task shares: the TLS configuration, the listener table and the
// relay status table, both keyed by relay (URL and supplying peer).
struct RelayContext {
  relay_client::RelayTls tls;
  std::shared_ptr<relay::ListenerTable> listeners;
  std::shared_ptr<relay::StatusTable> statuses;
};

// Fails with the TLS configuration's error unchanged.
Result<RelayContext, relay_client::RelayError> relay_context(const std::vector<Bytes>& relay_roots);

// The transfer engine's wall clock, Unix milliseconds. A host that drives time itself
// (tests, a browser host) answers each reading on its own; the default reads the
// system clock for all three.
class TransferClock {
 public:
  virtual ~TransferClock() = default;
  virtual std::uint64_t stamp_ms() = 0;        // created/updated stamps of a row
  virtual std::uint64_t expiry_base_ms() = 0;  // what expiry deadlines count from
  virtual std::uint64_t activity_ms() = 0;     // last-activity marks
};

// A host's hook into transfer operations. Zero lets an operation go on as if no hook
// were there, which is all the default ever answers.
class TransferHook {
 public:
  virtual ~TransferHook() = default;
  virtual std::uint64_t at_point(std::uint32_t point) = 0;
  virtual std::uint64_t on_bytes(std::uint64_t count) = 0;
  virtual std::uint64_t on_state(std::uint32_t state) = 0;
};

// The host services the engine start hands to the transfer engine, in this order.
struct HostHooks {
  store::StateDb db;
  std::shared_ptr<TransferClock> clock;
  std::shared_ptr<TransferHook> hook;
  transfer::fs::FileHookPtr file_hook;
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
};

// The system clock, a hook that never interferes, the OS file operations and a new
// counter at zero.
HostHooks default_hooks(store::StateDb db);

// Puts the start options' own file operations in place of the record's, when they
// supply some; the rest of the record stays as it was.
void replace_file_hook(HostHooks& hooks, const StartOptions& opts);

// Stores the handle in the start options; the one it replaces is let go here.
void set_handle(StartOptions& opts, keystore::KeyStorePtr key_store);

}  // namespace vantor::engine::start
