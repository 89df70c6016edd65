#pragma once
// Start failures and the device reset: the conversions of state and reset errors, the
// reset preview and the reset on the blocking pool, and the failed phase that answers
// every command while no engine can be had.
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "engine/reset.hpp"
#include "engine/reset_error.hpp"
#include "engine_bridge/host_records.hpp"
#include "state/error.hpp"

namespace brindlex::engine_bridge::recovery {

struct StateDirChoice {
  std::filesystem::path state_dir;
  bool key_file_selected = false;
};
// config.toml, then the default state directory, through the host's lookup.
vantor::Result<StateDirChoice, ResetCommandError> resolve_state_dir(const vantor::ipc::endpoint::Lookup& env);
ResetCommandError reset_failure(const vantor::state::ResetError& e);
// The code a state error maps to: E_STATE_LOCKED, E_STATE_VERSION or E_STORAGE_FAILURE.
std::string state_error_code(const vantor::state::StateError& e);

struct Previewed {
  ResetPreview preview;
  std::optional<vantor::reset::ResetConfirmation> confirmation;
};
boost::asio::awaitable<vantor::Result<Previewed, ResetCommandError>> inspect_state(vantor::rt::Runtime& rt,
                                                                                   const HostConfig& config,
                                                                                   bool keep_identity);
boost::asio::awaitable<vantor::Result<ResetDone, ResetCommandError>> reset_state(
    vantor::rt::Runtime& rt, const HostConfig& config, vantor::reset::ResetConfirmation confirmation,
    bool keep_identity);

// The remembered preview of one serving loop.
struct ResetPlan {
  bool keep_identity = false;
  std::optional<vantor::reset::ResetConfirmation> confirmation;
};

// Makes config.toml name the key file, on the blocking pool. Refused once state.db exists
// or when the environment or config.toml already chose a key store: the identity lives in
// the store that made it. The error is the text to show.
boost::asio::awaitable<vantor::Result<void, std::string>> choose_key_file(vantor::rt::Runtime& rt,
                                                                           const HostConfig& config);

// Logs a reset's result the same way wherever it ran.
void log_reset(const vantor::Result<ResetDone, ResetCommandError>& r);

}  // namespace brindlex::engine_bridge::recovery

namespace brindlex::engine_bridge {

enum class FailedPhaseEnd { restart, stop };
// calls: the key-store calls the failed start left running; while the failure says the
// store waits for a password, the page is told when that prompt has gone.
boost::asio::awaitable<FailedPhaseEnd> unavailable_loop(
    StartFailure failure, BridgeShared& shared, const HostConfig& config,
    std::shared_ptr<vantor::keystore_os::StoreCalls> calls = nullptr);

}  // namespace brindlex::engine_bridge
