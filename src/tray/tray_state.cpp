/*
 * Derives the icon, menu and tooltip from the stored snapshot, send view and restart flag, and
 * passes differences to the native tray. Callers store their input under its own lock, release
 * that lock and then call rebuild, which reads all inputs afresh. Until create_icon has stored a
 * native tray and set `available`, rebuild changes nothing.
 */
#include "tray/tray_state.hpp"

#include "tray/texts.hpp"
#include "util/log.hpp"

namespace brindlex::tray {

namespace {
constexpr std::string_view LOG = "brindlex_desktop::tray";

bool light_glyph(ThemeSource& theme) {
  const auto panel = theme.panel_theme();
  // The window's theme is asked for only when the panel's own is unknown.
  return use_light_icon(panel, panel == PanelTheme::unknown ? theme.main_window_theme() : std::nullopt);
}
}  // namespace

bool create_icon(TrayState& tray, ThemeSource& theme, std::shared_ptr<NativeTray> native) {
  engine_view::EngineSnapshot first;
  if (auto s = tray.snapshot.lock()) first = **s;
  const auto model = menu_model(first, attention_items(first), false, send_flow::SendTrayView{});
  auto icon = tray.icon.lock();
  // The menu is tried before anything is stored, so a refusal leaves `available` false and later
  // rebuilds return at once.
  if (!native || !icon || !native->set_menu(model)) {
    vantor::log::warn(LOG, "the tray icon could not be created");
    return false;
  }
  native->set_icon(TrayIconState::Idle, light_glyph(theme));
  native->set_tooltip(tooltip(first, !attention_items(first).empty()));
  **icon = std::move(native);
  // refresh reaches rebuild, which locks `applied` and then `icon`; keeping `icon` here would
  // block it and break the lock order.
  icon->release();
  tray.available.store(true);
  refresh(tray, theme, first);
  return true;
}

void refresh(TrayState& tray, ThemeSource& theme, const engine_view::EngineSnapshot& snap) {
  if (auto s = tray.snapshot.lock()) **s = snap;
  rebuild(tray, theme);
}

void rebuild(TrayState& tray, ThemeSource& theme) {
  if (!tray.available.load()) return;
  // Taken before the inputs are read and held to the end, so an older snapshot cannot be applied
  // over a newer one.
  auto applied = tray.applied.lock();
  if (!applied) return;
  auto icon = tray.icon.lock();
  if (!icon) return;
  engine_view::EngineSnapshot snap;
  {
    auto s = tray.snapshot.lock();
    if (!s) return;
    snap = **s;
  }
  const auto attention = attention_items(snap);
  send_flow::SendTrayView view;
  if (auto v = tray.send_view.lock()) view = **v;

  AppliedTray next{menu_model(snap, attention, tray.restart_ready.load(), view), tooltip(snap, !attention.empty()),
                   light_glyph(theme), icon_state(snap, attention)};
  auto& last = **applied;
  if (last && last->icon_state == next.icon_state && last->light == next.light && last->menu == next.menu &&
      last->tooltip == next.tooltip)
    return;
  const auto& native = **icon;
  if (!native) return;
  if (!last || last->icon_state != next.icon_state || last->light != next.light)
    native->set_icon(next.icon_state, next.light);
  if (!last || last->menu != next.menu) {
    auto set = native->set_menu(next.menu);
    if (!set && set.error() == MenuFailure::build) vantor::log::warn(LOG, "the tray menu could not be built");
  }
  native->set_tooltip(next.tooltip);
  last = std::move(next);
}

void rebuild_locked(TrayState& tray, ThemeSource& theme) {
  // This guard ends with the statement, because rebuild takes the `applied` lock itself.
  if (auto a = tray.applied.lock()) **a = std::nullopt;
  rebuild(tray, theme);
}

void panel_changed(TrayState& tray, ThemeSource& theme, bool registered) {
  // While this is false, refresh still stores snapshots, so a returning panel gets the latest
  // state.
  tray.available.store(registered);
  if (registered) rebuild_locked(tray, theme);
}

bool swap_restart_ready(TrayState& tray, bool ready) { return tray.restart_ready.exchange(ready); }

bool sync_send_view(TrayState& tray, ThemeSource& theme, const send_flow::SendTrayView& view) {
  bool changed;
  {
    auto v = tray.send_view.lock();
    if (!v) return false;
    changed = !(**v == view);
    **v = view;
  }
  // Runs after the send-view guard is gone: rebuild takes `applied` first and the send view last.
  if (changed) rebuild(tray, theme);
  return changed;
}

}  // namespace brindlex::tray
