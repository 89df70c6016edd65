#pragma once
// The tray's state between updates, and the rebuild that derives icon, menu and tooltip
// from the last snapshot and the send state and hands only what changed to the native
// tray. Rebuilds come from any thread; the applied lock makes them run one at a time.
// Lock order: applied, icon, snapshot (copy only), send view (copy only).
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_view/snapshot.hpp"
#include "send_flow/targets.hpp"
#include "tray/glyph.hpp"
#include "tray/menu_model.hpp"
#include "util/named_mutex.hpp"
#include "util/result.hpp"

namespace brindlex::tray {

enum class MenuFailure : std::uint8_t { build, set };

// The icon in the panel. Each call hands its change over and returns at once; the
// service applies the changes on its own main loop, in the order they were made. Calls
// come with the tray's locks held, so they must never wait for that loop.
class NativeTray {
 public:
  virtual ~NativeTray() = default;
  virtual void set_icon(TrayIconState state, bool light) = 0;
  virtual vantor::Result<void, MenuFailure> set_menu(const std::vector<TrayNode>& model) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
};

// Where the glyph's colour comes from: the desktop's colour scheme, else the window's theme.
class ThemeSource {
 public:
  virtual ~ThemeSource() = default;
  virtual PanelTheme panel_theme() = 0;
  virtual std::optional<WindowTheme> main_window_theme() = 0;
};

struct AppliedTray {
  std::vector<TrayNode> menu;
  std::string tooltip;
  bool light = false;
  TrayIconState icon_state = TrayIconState::Idle;
};

struct TrayState {
  explicit TrayState(engine_view::EngineSnapshot first) : snapshot("tray snapshot lock", std::move(first)) {}

  // Shared with the clipboard send-now task, which clears it without the tray's locks.
  std::shared_ptr<std::atomic<bool>> clip_now_busy = std::make_shared<std::atomic<bool>>(false);
  vantor::Mutexed<std::shared_ptr<NativeTray>> icon{"tray icon lock"};
  vantor::Mutexed<engine_view::EngineSnapshot> snapshot;
  vantor::Mutexed<send_flow::SendTrayView> send_view{"tray send-view lock"};
  vantor::Mutexed<std::optional<AppliedTray>> applied{"tray applied lock"};
  std::atomic<bool> available{false};
  std::atomic<bool> restart_ready{false};
};

// Creates the icon: builds the first menu, shows the idle glyph, then the first refresh.
// False (and a warning) when the native tray refused: there is then no tray for this run.
bool create_icon(TrayState& tray, ThemeSource& theme, std::shared_ptr<NativeTray> icon);

void refresh(TrayState& tray, ThemeSource& theme, const engine_view::EngineSnapshot& snap);
void rebuild(TrayState& tray, ThemeSource& theme);
// Forgets what was applied, so icon, menu and tooltip are all set again.
void rebuild_locked(TrayState& tray, ThemeSource& theme);
// A panel's StatusNotifierWatcher took the icon (true) or let it go (false). A panel
// that comes gets everything applied again.
void panel_changed(TrayState& tray, ThemeSource& theme, bool registered);
// The installer's restart flag, kept also while no panel shows the tray: one that comes
// later must still offer "Restart to update". Answers the previous value.
bool swap_restart_ready(TrayState& tray, bool ready);
// Stores the send flow's view; true when it differed, and then the tray was rebuilt.
bool sync_send_view(TrayState& tray, ThemeSource& theme, const send_flow::SendTrayView& view);

}  // namespace brindlex::tray
