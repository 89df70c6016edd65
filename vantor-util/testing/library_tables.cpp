// Linked into the asan build of the programs that run a web view. JavaScriptCore and
// Fontconfig keep per-process tables until exit, allocated by functions that have no
// symbols, so no suppression can name them; and a suppression that names the whole of
// JavaScriptCore also hides our own leaks, since its run loop dispatches every request,
// script message and navigation decision the shell handles. So only the frame that
// called the allocator counts: a block that one of these two libraries allocated itself
// is set aside, and one that GLib or our code allocated, whoever called it, is still
// reported. Things such a block points to count as reachable, as they would if its
// stack were suppressed.
#include <link.h>
#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>

#include <cstdint>
#include <cstring>

namespace {

struct Range {
  std::uintptr_t begin = 0, end = 0;
};
constexpr const char* LIBRARIES[] = {"/libjavascriptcoregtk-4.1.so", "/libfontconfig.so"};
constexpr int MAX_RANGES = 16;  // executable segments of the libraries above
Range ranges[MAX_RANGES];
int range_count = 0;

int note_library(dl_phdr_info* info, std::size_t, void*) {
  bool wanted = false;
  for (const char* lib : LIBRARIES) wanted = wanted || (info->dlpi_name && std::strstr(info->dlpi_name, lib));
  if (!wanted) return 0;
  for (int i = 0; i < info->dlpi_phnum && range_count < MAX_RANGES; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    const std::uintptr_t at = info->dlpi_addr + ph.p_vaddr;
    ranges[range_count++] = Range{at, at + ph.p_memsz};
  }
  return 0;
}

bool in_libraries(std::uintptr_t pc) {
  for (int i = 0; i < range_count; ++i)
    if (pc >= ranges[i].begin && pc < ranges[i].end) return true;
  return false;
}

// The recorded stack starts at the allocator's interceptor; the next frame is its caller.
void on_allocated(const volatile void* block, std::size_t) {
  void* trace[2] = {};
  int thread = 0;
  void* p = const_cast<void*>(block);
  if (__asan_get_alloc_stack(p, trace, 2, &thread) < 2) return;
  if (in_libraries(reinterpret_cast<std::uintptr_t>(trace[1]))) __lsan_ignore_object(p);
}

void on_freed(const volatile void*) {}

// Both libraries are loaded with the program, before its constructors run.
[[gnu::constructor]] void set_aside_library_tables() {
  dl_iterate_phdr(note_library, nullptr);
  if (range_count > 0) __sanitizer_install_malloc_and_free_hooks(on_allocated, on_freed);
}

}  // namespace
