#pragma once
// What a click on the tray does. The handlers decide in memory and at once; anything
// that waits (a file dialog, an engine request, an update install) runs as a task they
// spawn and forget. Menu ids come back from the panel: they are parsed, and peer ids in
// them checked, before anything acts on them.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "send_flow/flow.hpp"
#include "tray/texts.hpp"
#include "tray/tray_state.hpp"
#include "util/result.hpp"

namespace brindlex::tray {

constexpr auto CLIP_NOW_LIMIT = std::chrono::seconds(15);

enum class ClipSendOutcome : std::uint8_t { Sent, Empty, TooLarge, Unavailable, NotDelivered };

struct SettingsCommandError {
  enum class Kind : std::uint8_t { unavailable, disconnected, refused, notFound, invalid, local };
  Kind kind = Kind::unavailable;
  std::string code;  // the engine's error name, for refused
};

enum class ApplyUpdateResult : std::uint8_t { started, notReady, busy, refused, unsupported, failed };

// The settings requests the tray hands to the engine bridge.
class TrayBridge {
 public:
  virtual ~TrayBridge() = default;
  virtual boost::asio::awaitable<vantor::Result<ClipSendOutcome, SettingsCommandError>> send_current_clipboard(
      std::vector<std::string> peers) = 0;
  virtual boost::asio::awaitable<vantor::Result<void, SettingsCommandError>> toggle_clipboard_sync() = 0;
};

// The application as the tray's actions reach it. A state or bridge not registered is null.
class TrayApp : public send_flow::SendHost {
 public:
  virtual std::shared_ptr<TrayState> tray_state() = 0;
  virtual std::shared_ptr<TrayBridge> tray_bridge() = 0;
  virtual ThemeSource& theme() = 0;
  virtual bool installer_registered() = 0;
  virtual boost::asio::awaitable<ApplyUpdateResult> apply_update() = 0;
  virtual void exit(int code) = 0;
  virtual void spawn(std::function<boost::asio::awaitable<void>()> task) = 0;
  // The file dialog; empty when cancelled.
  virtual boost::asio::awaitable<send_flow::Files> pick_files() = 0;
  // Shows the answer as a desktop notification, from the blocking pool.
  virtual void show_tray_answer(std::string text) = 0;
};

struct IconEvent {
  enum class Kind : std::uint8_t { click, double_click, enter, move, leave };
  enum class Button : std::uint8_t { left, right, middle };
  enum class State : std::uint8_t { up, down };
  Kind kind = Kind::click;
  Button button = Button::left;
  State state = State::up;
};

void on_menu_event(TrayApp& app, const std::string& id);
void on_icon_event(TrayApp& app, const IconEvent& event);

void spawn_send_files(TrayApp& app, std::optional<std::string> peer);
boost::asio::awaitable<void> send_files_task(TrayApp& app, std::optional<std::string> peer);
boost::asio::awaitable<void> set_default_target_task(TrayApp& app, std::string peer);
boost::asio::awaitable<void> restart_to_update_task(TrayApp& app);
boost::asio::awaitable<void> toggle_clipboard_sync_task(TrayApp& app, std::shared_ptr<TrayBridge> bridge,
                                                        std::shared_ptr<TrayState> tray);

namespace clip_now {
// The answer text for a reply; none means no reply within the limit.
TrayText answer_text(const std::optional<vantor::Result<ClipSendOutcome, SettingsCommandError>>& reply);
boost::asio::awaitable<void> send_clipboard_now(TrayApp& app, std::string peer, std::shared_ptr<TrayBridge> bridge,
                                                std::shared_ptr<std::atomic<bool>> busy);
}  // namespace clip_now

}  // namespace brindlex::tray
