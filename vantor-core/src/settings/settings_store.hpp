#pragma once
// Where the run-time settings live between runs: one `meta` row per stored setting
// ("setting.<name>"; INTEGER 0/1 for bools, INTEGER for integers, TEXT for paths). No
// row: the default applies. A row of the wrong type or out of its limits is reported
// by id and left alone; the next change of that setting overwrites or removes it.
// Also the clipboard engine's clock row, `clipboard_hlc`.
//
// Every operation blocks and runs on the blocking pool under the state.db mutex.
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "settings/settings.hpp"
#include "state/error.hpp"
#include "store/sqlite.hpp"
#include "store/state_db.hpp"

namespace vantor::engine::settings {

struct LoadedSettings {
  std::vector<std::pair<SettingId, SettingValue>> entries;  // rows that passed, id order
  std::vector<SettingId> bad_ids;                           // rows that did not
};

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual Result<LoadedSettings, state::StateError> load_all() = 0;
  // All changes or none.
  virtual Result<void, state::StateError> write(const std::vector<SettingChange>& changes) = 0;
};
using SettingsStorePtr = std::shared_ptr<SettingsStore>;

// The same two operations on a connection whose mutex the caller holds.
Result<LoadedSettings, state::StateError> load_all_locked(store::Connection& c);
Result<void, state::StateError> write_locked(store::Connection& c, const std::vector<SettingChange>& changes);

class SqliteSettingsStore final : public SettingsStore {
 public:
  explicit SqliteSettingsStore(store::StateDb db) : db_(std::move(db)) {}
  // "state.db mutex poisoned" when a job left the mutex by an exception.
  Result<LoadedSettings, state::StateError> load_all() override;
  Result<void, state::StateError> write(const std::vector<SettingChange>& changes) override;

 private:
  store::StateDb db_;
};

// write on the blocking pool; Io "blocking task failed" when the job delivered nothing.
boost::asio::awaitable<Result<void, state::StateError>> persist(rt::Runtime& rt, SettingsStorePtr store,
                                                                std::vector<SettingChange> changes);

}  // namespace vantor::engine::settings

namespace vantor::clipboard::store {

// The hybrid logical clock's row: 0 when absent or negative.
Result<std::uint64_t, state::StateError> read_hlc(const vantor::store::StateDb& db);
// Stored clamped to 9223372036854775807.
Result<void, state::StateError> write_hlc(const vantor::store::StateDb& db, std::uint64_t hlc);

}  // namespace vantor::clipboard::store
