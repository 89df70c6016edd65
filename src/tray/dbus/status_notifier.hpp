#pragma once
// The tray icon on Linux panels: a StatusNotifierItem with a com.canonical.dbusmenu menu,
// registered with the panel's StatusNotifierWatcher. With no watcher on the bus no panel
// shows the icon: registered() stays false until one appears, and we register then.
//
// Every D-Bus call and every change runs on one GLib main context (the program's main
// loop, or a thread of the service's own). The setters only queue their change for that
// context and return, from any thread, the context's own included: no caller ever waits
// for the main loop. Clicks arrive on that context.
#include <functional>
#include <memory>
#include <string>

#include "tray/glyph.hpp"
#include "tray/tray_state.hpp"
#include "util/result.hpp"

namespace brindlex::tray::dbus {

struct TrayCallbacks {
  std::function<void(const std::string& menu_id)> on_menu;  // a "clicked" entry's id text
  std::function<void()> on_activate;                        // left click on the icon
  std::function<void(bool registered)> on_registered;       // a watcher took or lost us
};

struct Options {
  std::string bus_address;      // empty: the session bus
  bool own_main_loop = false;   // true: run on a thread of our own instead of the default context
};

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr int PIXMAP_SIZES[] = {16, 22, 24, 32, 48, 64};

class StatusNotifier final : public NativeTray {
 public:
  static vantor::Result<std::shared_ptr<StatusNotifier>, std::string> start(Options opts, TrayCallbacks callbacks);
  ~StatusNotifier() override;

  void set_icon(TrayIconState state, bool light) override;
  vantor::Result<void, MenuFailure> set_menu(const std::vector<TrayNode>& model) override;
  void set_tooltip(const std::string& text) override;

  // Passive: panels hide the item (another brindlex shows its own for now); its menu
  // and icon stay as they are.
  void set_passive(bool passive);

  bool registered() const;
  const std::string& bus_name() const;  // the name we own and register under

  struct Impl;

 private:
  explicit StatusNotifier(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the changes still queued
};

// The desktop's colour scheme from the settings portal, asked on every call; the main
// window's theme, when the program has one, decides when the portal has no answer.
class PortalTheme final : public ThemeSource {
 public:
  explicit PortalTheme(std::string bus_address = {},
                       std::function<std::optional<WindowTheme>()> window_theme = {});
  ~PortalTheme() override;
  PanelTheme panel_theme() override;
  std::optional<WindowTheme> main_window_theme() override;

 private:
  struct Conn;
  std::unique_ptr<Conn> conn_;
  std::function<std::optional<WindowTheme>()> window_theme_;
};

}  // namespace brindlex::tray::dbus
