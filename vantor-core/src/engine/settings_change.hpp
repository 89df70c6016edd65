#pragma once
// Loading the settings at engine start, and the settings change of the engine API:
//   decode -> validate each entry (id, kind, limits, directory check) -> fixed check
//   -> change lock -> earlier values -> one transaction -> maps updated -> changed
//   entries passed on to the clipboard engine, the session parameters and the transfer
//   engine -> one settings event -> change lock released.
// Nothing is stored before every entry passed; a failed write changes nothing in
// memory and raises the storage-failure condition, the next good write clears it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "dbq/dbq.hpp"
#include "engine/flags.hpp"
#include "errors/api_error.hpp"
#include "protocol/cbor.hpp"
#include "settings/settings.hpp"
#include "settings/settings_store.hpp"

namespace vantor::engine::settings {

// Builds the Settings from the store's rows; rows that failed their checks are logged
// and their defaults apply. A start-option directory fixes setting 5 for the run.
Result<std::shared_ptr<Settings>, state::StateError> load(const rt::Executor& ex, SettingsStorePtr store,
                                                          IncomingDir engine_incoming,
                                                          std::optional<IncomingDir> start_option);

// The engine start's settings job: load on the database job queue, over the connection
// the job holds; `no_incoming_dir` is the host's marker (clear_for_reload).
boost::asio::awaitable<Result<std::shared_ptr<Settings>, state::StateError>> load_job(
    rt::Runtime& rt, dbq::DbRunner runner, SettingsStorePtr store, IncomingDir engine_incoming,
    std::optional<IncomingDir> start_option, bool no_incoming_dir);

// The engine's parts that keep copies of settings. The engine runtime implements them
// over the clipboard engine, its control channel, the transfer engine and the event
// publisher; none of the calls may block except apply_storage_limits, which is awaited.
class ChangeTargets {
 public:
  virtual ~ChangeTargets() = default;
  // clipboard::engine::apply_settings: stores the switch and reconfigures the backend.
  virtual void clipboard_apply_settings(bool enabled) = 0;
  // The clipboard engine's atomics.
  virtual void clipboard_set_max_size(std::uint64_t bytes) = 0;
  virtual void clipboard_set_deliver_latest(bool on) = 0;
  // Drops the item held back for delivery on reconnect, its text wiped.
  virtual void discard_pending_clipboard_item() = 0;
  // Control command 12; never waits.
  virtual void send_local_session_params(LocalSessionParams params) = 0;
  // The transfer engine's storage-limits job through its job runner, which deals with
  // a failure itself; awaited, its outcome is not part of the change's answer.
  virtual boost::asio::awaitable<void> apply_storage_limits(IncomingDir dir, std::uint64_t margin) = 0;
  // The settings event (kind 10, minimum minor 1): current value and source, id order.
  virtual void publish_settings_changed(std::vector<SettingItem> items) = 0;
};

struct ChangeContext {
  rt::Runtime& rt;
  std::shared_ptr<Settings> settings;
  FlagSet& flags;
  ChangeTargets& targets;
  LocalSessionSource session;
};

// Engine API method 4. `caller_minor` of 65536 or more counts as 0.
boost::asio::awaitable<Result<void, api::ApiError>> apply(ChangeContext& ctx, protocol::cbor::Map params,
                                                          std::uint32_t caller_minor);

// Absolute, an existing directory (links followed), and a probe file can be created and
// deleted in it. Blocks.
bool check_incoming_dir(const std::string& path);

// What follows a directory's description when it may not receive files.
inline constexpr std::string_view PROTECTED_DIR_SUFFIX =
    " must not be the home folder, nor the configuration, data or state folder or a folder inside one";

// True when received files must not land in `path`: the home folder, or the XDG config,
// data or state folder or inside one (the process environment names them). The engine's
// own directory `engine_incoming` is always allowed. Blocks.
bool refused_incoming_dir(const std::string& path, const std::string& engine_incoming);

}  // namespace vantor::engine::settings
