// Prints the accessible names and texts of one application, one per line in tree
// order, as an assistive tool reads them over AT-SPI (the bus named by
// AT_SPI_BUS_ADDRESS); or presses the first object named NAME that can be pressed, as
// a screen reader's user would (exit 4 when there is none). A process of its own: a
// stuck AT-SPI call costs the caller one bounded wait, not its own thread.
//
//   brindlex_a11y_texts APP
//   brindlex_a11y_texts APP --press NAME
#include <atspi/atspi.h>

#include <cstdio>
#include <string>

namespace {

constexpr int MAX_DEPTH = 64;
constexpr std::size_t MAX_NODES = 5000;

std::string take(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

void put(const std::string& s) {
  if (s.empty()) return;
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
}

void walk(AtspiAccessible* node, int depth, std::size_t& seen) {
  if (depth > MAX_DEPTH || ++seen > MAX_NODES) return;
  put(take(atspi_accessible_get_name(node, nullptr)));
  if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
    const gint count = atspi_text_get_character_count(text, nullptr);
    put(take(atspi_text_get_text(text, 0, count, nullptr)));
    g_object_unref(text);
  }
  const gint children = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < children; ++i) {
    if (AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr)) {
      walk(child, depth + 1, seen);
      g_object_unref(child);
    }
  }
}

// Runs the first action of the first object called `name` that has one.
bool press(AtspiAccessible* node, const std::string& name, int depth, std::size_t& seen) {
  if (depth > MAX_DEPTH || ++seen > MAX_NODES) return false;
  if (take(atspi_accessible_get_name(node, nullptr)) == name) {
    if (AtspiAction* action = atspi_accessible_get_action_iface(node)) {
      const bool done = atspi_action_get_n_actions(action, nullptr) > 0 && atspi_action_do_action(action, 0, nullptr);
      g_object_unref(action);
      if (done) return true;
    }
  }
  const gint children = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < children; ++i) {
    if (AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr)) {
      const bool done = press(child, name, depth + 1, seen);
      g_object_unref(child);
      if (done) return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const bool pressing = argc == 4 && std::string(argv[2]) == "--press";
  if (argc != 2 && !pressing) {
    std::fprintf(stderr, "usage: brindlex_a11y_texts APP [--press NAME]\n");
    return 2;
  }
  const std::string app = argv[1];
  if (atspi_init() < 0) return 1;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return 1;
  bool found = false;
  const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < apps; ++i) {
    AtspiAccessible* a = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!a) continue;
    if (take(atspi_accessible_get_name(a, nullptr)) == app) {
      std::size_t seen = 0;
      if (pressing) {
        found = found || press(a, argv[3], 0, seen);
      } else {
        walk(a, 0, seen);
        found = true;
      }
    }
    g_object_unref(a);
  }
  g_object_unref(desktop);
  if (pressing) return found ? 0 : 4;
  return found ? 0 : 3;
}
