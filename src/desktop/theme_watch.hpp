#pragma once
// Notice when the desktop's colour scheme changes (the settings portal's SettingChanged
// for org.freedesktop.appearance color-scheme), so that the tray glyph can follow it.
#include <functional>
#include <memory>
#include <string>

namespace brindlex::desktop {

class ThemeWatch {
 public:
  // on_change runs on the thread-default GLib main context of the caller (the program's
  // main loop). None when there is no session bus.
  static std::unique_ptr<ThemeWatch> start(std::function<void()> on_change, const std::string& bus_address = {});
  ~ThemeWatch();
  ThemeWatch(const ThemeWatch&) = delete;
  ThemeWatch& operator=(const ThemeWatch&) = delete;

  struct Impl;

 private:
  explicit ThemeWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlex::desktop
