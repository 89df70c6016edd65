/*
 * Lays a tray menu model out as numbered entries, answers a panel's questions about them as
 * GVariants and compares two layouts. build() takes over the key table of the previous layout and
 * walks the model through add(), so an entry whose key was seen before gets its old id back.
 * layout() and properties() read the finished entries, and diff() tells whether the panel must be
 * told of a change.
 */
#include "tray/dbus/dbusmenu_layout.hpp"

#include <cstring>

#include "tray/texts.hpp"

namespace brindlex::tray::dbus {

namespace {

bool wanted(const gchar* const* names, const char* name) {
  if (!names || !names[0]) return true;
  for (auto* n = names; *n; ++n)
    if (std::strcmp(*n, name) == 0) return true;
  return false;
}

}  // namespace

MenuLayout::MenuLayout() {
  Entry root;
  root.type = "standard";
  root.submenu = true;
  entries_[0] = root;
}

std::int32_t MenuLayout::id_for(const std::string& key) {
  // try_emplace leaves a known key alone, so the counter moves on for new keys alone: in a fresh
  // table the first key gets 1, the second 2, and the first asked again still gets 1.
  auto [it, fresh] = ids_.try_emplace(key, next_id_);
  if (fresh) ++next_id_;
  return it->second;
}

std::int32_t MenuLayout::add(const TrayNode& node, const std::string& key, bool& ok) {
  Entry e;
  e.type = node.kind == TrayNode::Kind::Separator ? "separator" : "standard";
  if (node.kind != TrayNode::Kind::Separator) e.label = menu_label(node.label);
  switch (node.kind) {
    case TrayNode::Kind::Item:
    case TrayNode::Kind::DisabledItem:
    case TrayNode::Kind::Check:
      // An entry without its item clears ok but does not stop the walk; build() throws the whole
      // layout away at the end.
      if (!node.item) ok = false;
      else e.menu_id = menu_item_id(*node.item);
      e.enabled = node.kind != TrayNode::Kind::DisabledItem;
      e.check = node.kind == TrayNode::Kind::Check;
      e.checked = node.checked;
      break;
    case TrayNode::Kind::Submenu: e.submenu = true; break;
    case TrayNode::Kind::Separator: break;
  }
  // The id is taken before the children are walked, so on a first build a submenu gets 1 and its
  // two entries 2 and 3.
  const std::int32_t id = id_for(key);
  if (e.submenu) {
    std::map<std::string, int> seen;
    for (const auto& child : node.children) {
      std::string child_key = key + "/";
      if (child.item) child_key += "i:" + menu_item_id(*child.item);
      else if (child.kind == TrayNode::Kind::Submenu) child_key += "s:" + menu_label(child.label);
      else child_key += "-";
      // The count is looked up under the key without its suffix, so equal siblings stay apart: two
      // separators end in "-#0" and "-#1". If the first one goes, the second takes over its key
      // and id.
      child_key += "#" + std::to_string(seen[child_key]++);
      e.children.push_back(add(child, child_key, ok));
    }
  }
  entries_[id] = std::move(e);
  return id;
}

std::optional<MenuLayout> MenuLayout::build(const std::vector<TrayNode>& model, const MenuLayout& previous) {
  MenuLayout out;
  // The counter is taken over together with the keys; otherwise a new key could get a number that
  // an older entry still holds.
  out.ids_ = previous.ids_;
  out.next_id_ = previous.next_id_;
  bool ok = true;
  Entry top;
  top.type = "standard";
  top.submenu = true;
  std::map<std::string, int> seen;
  for (const auto& child : model) {
    std::string key;
    if (child.item) key = "i:" + menu_item_id(*child.item);
    else if (child.kind == TrayNode::Kind::Submenu) key = "s:" + menu_label(child.label);
    else key = "-";
    key += "#" + std::to_string(seen[key]++);
    top.children.push_back(out.add(child, key, ok));
  }
  out.entries_[0] = std::move(top);
  if (!ok) return std::nullopt;
  return out;
}

GVariant* MenuLayout::properties(std::int32_t id, const gchar* const* names) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  const Entry& e = it->second;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    if (wanted(names, "children-display")) g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&b);
  }
  if (e.type == "separator") {
    if (wanted(names, "type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    return g_variant_builder_end(&b);
  }
  if (wanted(names, "label")) g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(e.label.c_str()));
  if (wanted(names, "enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(e.enabled));
  if (e.check) {
    if (wanted(names, "toggle-type")) g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    if (wanted(names, "toggle-state")) g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(e.checked ? 1 : 0));
  }
  if (e.submenu && wanted(names, "children-display"))
    g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&b);
}

GVariant* MenuLayout::layout(std::int32_t parent, std::int32_t depth, const gchar* const* names) const {
  auto it = entries_.find(parent);
  if (it == entries_.end()) return nullptr;
  GVariantBuilder kids;
  g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
  // A depth of 0 gives no children, 1 gives the direct ones with empty child lists, and a negative
  // depth stays -1 down to the leaves.
  if (depth != 0)
    for (std::int32_t child : it->second.children)
      g_variant_builder_add(&kids, "v", layout(child, depth < 0 ? -1 : depth - 1, names));
  // The new tuple takes over the floating properties and ends the child builder, so neither is
  // released here.
  return g_variant_new("(i@a{sv}av)", parent, properties(parent, names), &kids);
}

std::optional<std::string> MenuLayout::menu_id(std::int32_t id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  // Root, submenus and separators have no menu id, so they answer the same as an unknown id;
  // contains() tells the two apart.
  return it->second.menu_id;
}

MenuLayout::Diff MenuLayout::diff(const MenuLayout& next) const {
  Diff d;
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  bool any_updated = false;
  // The loop below walks the new entries, so a plain removal shows here in the size.
  if (entries_.size() != next.entries_.size()) d.changed = true;
  for (const auto& [id, e] : next.entries_) {
    auto old = entries_.find(id);
    if (old == entries_.end()) {
      d.changed = true;
      continue;
    }
    // A change of children or menu id alters the layout but not the properties, so it adds nothing
    // to the updated list.
    if (old->second.children != e.children || old->second.menu_id != e.menu_id) d.changed = true;
    if (!old->second.same_properties(e)) {
      d.changed = true;
      any_updated = true;
      g_variant_builder_add(&updated, "(i@a{sv})", id, next.properties(id, nullptr));
    }
  }
  if (any_updated) {
    d.updated_props = g_variant_new("(a(ia{sv})@a(ias))", &updated, g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0));
  } else {
    // A builder that was never ended still owns its memory and has to be cleared.
    g_variant_builder_clear(&updated);
  }
  return d;
}

}  // namespace brindlex::tray::dbus
