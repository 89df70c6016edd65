#pragma once
// The six run-time settings: their descriptors, and the engine's one in-memory
// Settings object with its lookups and views.
//
// Locks: a plain settings mutex guards the maps (short map work only, never across a
// wait); an asynchronous change lock, taken by the change path, serialises changes
// across their database write (settings_change.hpp). Readers never wait for it.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/api_settings.hpp"
#include "rt/runtime.hpp"
#include "rt/semaphore.hpp"
#include "util/named_mutex.hpp"

namespace vantor::engine::settings {

using SettingId = protocol::api::SettingId;
// Bool, Int (u64) or Path (text).
using SettingValue = protocol::api::SettingValue;
using SettingSource = protocol::api::SettingSource;
using SettingItem = protocol::api::SettingItem;      // (id, value, source)
using SettingChange = protocol::api::SettingChange;  // (id, value or none to remove)

enum class Kind : std::uint8_t { Bool, Integer, Path };

struct SettingDescriptor {
  SettingId id;
  std::string_view name;
  Kind kind;
  std::uint64_t min;  // integer: minimum; path: maximum length in bytes
  std::uint64_t max;  // integer: maximum
  // Bool and integer defaults; a path's default is the engine's incoming directory.
  bool default_bool;
  std::uint64_t default_int;
  std::uint16_t since;  // lowest IPC minor that knows the setting
};

inline constexpr SettingId CLIPBOARD_SYNC = 1;
inline constexpr SettingId MAX_CLIPBOARD_SIZE = 2;
inline constexpr SettingId SHOW_SOURCE_DEVICE = 3;
inline constexpr SettingId DELIVER_LATEST_ON_RECONNECT = 4;
inline constexpr SettingId INCOMING_DIR = 5;
inline constexpr SettingId MIN_FREE_SPACE_MARGIN = 6;

inline constexpr std::uint64_t DEFAULT_MAX_CLIPBOARD_SIZE = 262144;
inline constexpr std::uint64_t DEFAULT_MIN_FREE_SPACE_MARGIN = 1073741824;
inline constexpr std::uint64_t PATH_MAX_BYTES = 4096;

// In id order.
const std::array<SettingDescriptor, 6>& descriptors();
// None for an id outside 1..6.
const SettingDescriptor* descriptor(SettingId id);
// Whether a value of the descriptor's kind lies within its limits.
bool within_limits(const SettingDescriptor& d, const SettingValue& v);
Kind kind_of(const SettingValue& v);

// A directory for received files, with the transfer engine's flag carried unchanged.
struct IncomingDir {
  std::string path;
  bool flag = false;
  bool operator==(const IncomingDir&) const = default;
};

using ValueMap = std::map<SettingId, SettingValue>;

// What the session channel announces of this device. Only max_clipboard_size comes
// from the settings; the rest is the engine's.
struct LocalSessionParams {
  std::array<std::uint8_t, 16> engine_constant{};
  std::string device_name;
  std::string client_text;
  std::uint64_t max_message_size = 1048576;
  std::uint64_t max_clipboard_size = DEFAULT_MAX_CLIPBOARD_SIZE;
  std::uint64_t max_transfers = 4;
  std::uint64_t transfer_window = 67108864;
  bool partial_resume = true;
  std::uint16_t engine_value = 0;
};

// The engine's part of the session parameters; the device name sits behind its own lock.
struct LocalSessionSource {
  std::array<std::uint8_t, 16> engine_constant{};
  std::shared_ptr<Mutexed<std::string>> device_name;
  std::string client_text;
  std::uint16_t engine_value = 0;
};

class SettingsStore;

class Settings {
 public:
  // `ex` serves the change lock's waits.
  Settings(const rt::Executor& ex, IncomingDir engine_incoming, std::shared_ptr<SettingsStore> store,
           ValueMap stored, std::optional<IncomingDir> start_option);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // None for an id outside 1..6, and for 5 while the incoming directory is unavailable.
  std::optional<std::pair<SettingValue, SettingSource>> get(SettingId id) const;

  bool clipboard_sync() const;              // false when missing
  std::uint64_t max_clipboard_size() const; // 262144 when missing
  bool deliver_latest_on_reconnect() const; // false when missing
  std::uint64_t min_free_space_margin() const;  // 1 GiB when missing

  // For the engine's own use: the start option, else the stored path, else the engine's.
  IncomingDir incoming_dir() const;
  // The engine's own directory, used when nothing else names one.
  const IncomingDir& engine_incoming() const { return engine_incoming_; }
  std::pair<IncomingDir, std::uint64_t> storage_limits() const;

  // One consistent list in id order: settings the minor knows (65536 and above count as
  // 0), filtered by `ids` when given.
  std::vector<SettingItem> view(std::uint32_t minor, std::optional<std::span<const SettingId>> ids) const;

  LocalSessionParams snapshot(const LocalSessionSource& source) const;

  // The host gives this engine no incoming directory: setting 5 disappears for the run.
  void clear_for_reload();
  bool incoming_dir_available() const { return incoming_available_.load(); }

  const std::shared_ptr<SettingsStore>& store() const { return store_; }
  rt::Semaphore& change_lock() { return change_lock_; }

  // For the change path: under the settings mutex.
  struct Maps {
    std::optional<IncomingDir> start_option;
    ValueMap stored;
    ValueMap fixed;
  };
  template <class F>
  auto with_maps(F&& f) {
    std::lock_guard lock(mutex_);
    return f(maps_);
  }
  // Needs the settings mutex held.
  std::pair<SettingValue, SettingSource> resolve_locked(const SettingDescriptor& d) const;

 private:
  IncomingDir engine_incoming_;
  std::shared_ptr<SettingsStore> store_;
  rt::Semaphore change_lock_;
  mutable std::mutex mutex_;  // the settings mutex
  Maps maps_;
  std::atomic<bool> incoming_available_{true};
};

// The list builders behind view and the change path.
namespace values {
// Earlier and current (value, source) of one entry of a change.
struct Compared {
  SettingId id;
  std::pair<SettingValue, SettingSource> earlier;
  std::pair<SettingValue, SettingSource> current;
};
// Entries whose value (kind included) or source differs, in the given order.
std::vector<Compared> changed(std::span<const Compared> entries);
}  // namespace values

}  // namespace vantor::engine::settings
