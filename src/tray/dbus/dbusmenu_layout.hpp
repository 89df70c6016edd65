#pragma once
// The tray menu model laid out as com.canonical.dbusmenu items: integer ids (0 is the
// root), properties and children. An entry keeps its id across rebuilds (keyed by its
// menu id, or by label and place for submenus and separators), so a panel that holds
// the old layout sees only the entries that really changed.
#include <glib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tray/menu_model.hpp"

namespace brindlex::tray::dbus {

class MenuLayout {
 public:
  struct Entry {
    std::string type;   // "standard" or "separator"
    std::string label;  // escaped for the menu protocol
    bool enabled = true;
    bool check = false;
    bool checked = false;
    bool submenu = false;
    std::optional<std::string> menu_id;
    std::vector<std::int32_t> children;

    bool same_properties(const Entry& o) const {
      return type == o.type && label == o.label && enabled == o.enabled && check == o.check && checked == o.checked &&
             submenu == o.submenu;
    }
  };

  MenuLayout();
  // None when the model cannot be laid out (an entry without its item).
  static std::optional<MenuLayout> build(const std::vector<TrayNode>& model, const MenuLayout& previous);

  // Floating references; null for an id we do not have. names: null or empty for all.
  GVariant* layout(std::int32_t parent, std::int32_t depth, const gchar* const* names) const;
  GVariant* properties(std::int32_t id, const gchar* const* names) const;
  bool contains(std::int32_t id) const { return entries_.count(id) != 0; }
  std::optional<std::string> menu_id(std::int32_t id) const;

  struct Diff {
    bool changed = false;
    GVariant* updated_props = nullptr;  // floating "(a(ia{sv})a(ias))", null when no common entry changed
  };
  Diff diff(const MenuLayout& next) const;

 private:
  std::int32_t add(const TrayNode& node, const std::string& key, bool& ok);
  std::int32_t id_for(const std::string& key);

  std::map<std::int32_t, Entry> entries_;
  std::map<std::string, std::int32_t> ids_;  // every key ever seen keeps its id
  std::int32_t next_id_ = 1;
};

}  // namespace brindlex::tray::dbus
