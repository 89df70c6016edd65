#pragma once
// The send flow: files from the tray's dialog or a drop on the window go to a device.
// A named device that is online gets them at once; otherwise the automatic target (the
// default, or the only paired device) gets them after a 5-second countdown the user can
// cancel; with no automatic target online the page asks the user to choose.
//   begin_send → send now | pending (countdown → send now | choice) | choice | busy
// Locks: target_lock, flow_lock and the tray's are never held together, nor across a
// wait, a send or an event.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine_view/snapshot.hpp"
#include "send_flow/default_target.hpp"
#include "send_flow/targets.hpp"
#include "transfer_ui/send_files.hpp"
#include "util/named_mutex.hpp"

namespace brindlex::send_flow {

constexpr auto COUNTDOWN = std::chrono::seconds(5);
constexpr std::string_view LOG = "brindlex_desktop::send_flow";

using Files = std::vector<std::filesystem::path>;

struct PendingSend {
  std::string target;
  std::string target_name;  // empty when the peer was not listed
  Files files;
  std::uint32_t id = 0;
  std::uint32_t folders = 0;
  std::string target_tag{};  // what tells the target apart from a device of the same name
};

struct OpenChoice {
  Files files;
  std::uint32_t id = 0;
  std::uint32_t folders = 0;
};

struct Flow {
  std::optional<PendingSend> pending;
  std::optional<OpenChoice> choice;
};

struct SendFlowState {
  explicit SendFlowState(std::optional<std::filesystem::path> dir, DefaultTarget first = {})
      : data_dir(std::move(dir)), target_lock("send target lock", std::move(first)) {}

  std::optional<std::filesystem::path> data_dir;
  vantor::Mutexed<DefaultTarget> target_lock;
  vantor::Mutexed<Flow> flow_lock{"send flow lock"};
  std::atomic<std::uint32_t> next_id{0};
  std::atomic<bool> dialog_open{false};

  DefaultTarget default_target();  // empty when the lock is poisoned
  SendTrayView tray_view();
  bool has_pending_send();
  bool has_open_choice();
  std::optional<std::pair<Files, std::uint32_t>> take_choice(std::uint32_t id);
  std::uint32_t take_id() { return next_id.fetch_add(1) + 1; }
};

// The engine bridge as the flow uses it: a copy of its snapshot and file offers.
class SendBridge : public transfer_ui::TransferSender {
 public:
  virtual engine_view::EngineSnapshot snapshot() = 0;
};

// The application around the flow. A state or the bridge that is not registered is null.
class SendHost {
 public:
  virtual ~SendHost() = default;
  virtual std::shared_ptr<SendFlowState> send_state() = 0;
  virtual std::shared_ptr<SendBridge> bridge() = 0;
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;  // failures dropped
  virtual void show_main_window() = 0;
  // Stores the view in the tray state and rebuilds the tray when it changed; nothing
  // without a tray state.
  virtual void sync_tray_view(const SendTrayView& view) = 0;
  // Runs task after delay as a detached task of the asynchronous runtime.
  virtual void spawn_after(std::chrono::steady_clock::duration delay,
                           std::function<boost::asio::awaitable<void>()> task) = 0;
};

boost::asio::awaitable<void> begin_send(SendHost& app, Files files, std::optional<std::string> explicit_peer,
                                        std::uint32_t folders);
boost::asio::awaitable<void> send_now(SendHost& app, std::string target, Files files, std::uint32_t folders);
void countdown(SendHost& app, std::uint32_t id);
// What the countdown does once its 5 seconds are up.
boost::asio::awaitable<void> countdown_elapsed(SendHost& app, std::uint32_t id);
void ask_for_target(SendHost& app, Files files, std::uint32_t folders);
void cancel_pending(SendHost& app, std::uint32_t id);
void sync_tray(SendHost& app);
void emit_send_done(SendHost& app, const transfer_ui::SendSummary& summary);
void emit_send_ended(SendHost& app, std::uint32_t id);

// The default target and the last used device.
enum class DefaultTargetError : std::uint8_t { invalid, notPaired, unavailable };
vantor::Result<void, DefaultTargetError> set_default_target(SendHost& app, const std::optional<std::string>& peer);
void remember_last_used(SendHost& app, const std::string& peer, std::uint32_t files_sent);
void recheck_default_target(SendHost& app, const engine_view::EngineSnapshot& snap);
void emit_default_target(SendHost& app);

}  // namespace brindlex::send_flow
