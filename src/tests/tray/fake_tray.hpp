/*
 * Test doubles for the tray's output and its theme input. RecordingTray turns each successful call
 * into one line of text, in call order, so tests can compare whole sequences; FixedTheme returns
 * what its fields hold.
 */
#pragma once
// A native tray that records what it was asked to do, and a theme of fixed answers.
#include <string>
#include <vector>

#include "tray/tray_state.hpp"

namespace brindlex::testing {

struct RecordingTray : tray::NativeTray {
  std::vector<std::string> calls;
  bool fail_build = false;
  void set_icon(tray::TrayIconState s, bool light) override {
    calls.push_back("icon " + std::to_string(int(s)) + (light ? " light" : " dark"));
  }
  vantor::Result<void, tray::MenuFailure> set_menu(const std::vector<tray::TrayNode>& m) override {
    // A failed build leaves no entry in calls, so only menus that were accepted show up.
    if (fail_build) return vantor::unexpected(tray::MenuFailure::build);
    calls.push_back("menu " + std::to_string(m.size()));
    return {};
  }
  void set_tooltip(const std::string& t) override { calls.push_back("tooltip " + t); }
};

struct FixedTheme : tray::ThemeSource {
  tray::PanelTheme panel = tray::PanelTheme::unknown;
  std::optional<tray::WindowTheme> window;
  tray::PanelTheme panel_theme() override { return panel; }
  std::optional<tray::WindowTheme> main_window_theme() override { return window; }
};

}  // namespace brindlex::testing
