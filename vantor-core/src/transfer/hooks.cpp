#include "transfer/hooks.hpp"

#include <chrono>

namespace vantor::transfer {

HookSet default_hooks() {
  HookSet h;
  h.clock = std::make_shared<const WallClock>([] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  });
  h.crash_points = std::make_shared<const CrashHook>([](engine::CrashPoint) { return false; });
  h.file_hook = fs::os_file_hook();
  return h;
}

}  // namespace vantor::transfer
