// Forgets one object that GLib allocated for it and exits: the leak tests run this under
// the tree's LeakSanitizer suppressions and expect the leak to be reported.
#include <glib-object.h>

#include <cstring>
#include <thread>

namespace {

// On a thread of its own that has ended before the leak check, so that no stale copy of
// the pointer is left on a stack that LeakSanitizer scans, making the block reachable.
void forget(const char* what) {
  if (std::strcmp(what, "string") == 0) {
    g_strdup("a string of ours");
  } else if (std::strcmp(what, "variant") == 0) {
    g_variant_ref_sink(g_variant_new_string("a variant of ours"));
  } else if (std::strcmp(what, "object") == 0) {
    g_object_new(G_TYPE_OBJECT, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::thread(forget, argv[1]).join();
  return 0;
}
