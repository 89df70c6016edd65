#pragma once
// The program's tray menu as a panel drives it over com.canonical.dbusmenu: entries
// found by their labels in the current layout and clicked.
#include <optional>
#include <string>
#include <string_view>

#include "tray/bus_services.hpp"

namespace brindlex::testing {

class TrayMenu {
 public:
  TrayMenu(TestWatcher& watcher, std::string item) : watcher_(watcher), item_(std::move(item)) {}

  // The id of the entry labelled `label` (or, with Match::prefix, whose label starts
  // with it); none while the menu has no such entry.
  enum class Match { whole, prefix };
  std::optional<std::int32_t> find(const std::string& label, Match match = Match::whole) {
    const gchar* all[] = {nullptr};
    GVariant* layout = watcher_.call(item_.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                     g_variant_new("(ii^as)", 0, -1, all), "(u(ia{sv}av))");
    if (!layout) return std::nullopt;
    GVariant* root = g_variant_get_child_value(layout, 1);
    auto found = entry(root, label, match);
    g_variant_unref(root);
    g_variant_unref(layout);
    return found;
  }

  // Clicks that entry; false when there is none or the click failed.
  bool click(const std::string& label, Match match = Match::whole) {
    const auto id = find(label, match);
    if (!id) return false;
    GVariant* r = watcher_.call(item_.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
    return r != nullptr;
  }

 private:
  // Searched through the whole layout, submenus included.
  static std::optional<std::int32_t> entry(GVariant* node, const std::string& label, Match match) {
    std::int32_t id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    std::optional<std::int32_t> found;
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text) &&
        (match == Match::whole ? label == text : std::string_view(text).starts_with(label)))
      found = id;
    for (gsize i = 0; !found && i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      found = entry(child, label, match);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return found;
  }

  TestWatcher& watcher_;
  std::string item_;
};

}  // namespace brindlex::testing
