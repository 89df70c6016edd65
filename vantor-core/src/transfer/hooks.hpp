#pragma once
// What a host hands the transfer engine at start: the wall clock that stamps rows, the
// crash-point hook that tests use to stop an operation at a named point, and the file
// hook through which every file is reached. The defaults are the system clock, a hook
// that never stops, and the operating system's files. All three are shared and safe
// to call from any thread.
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/engine_error.hpp"
#include "transfer/fs.hpp"

namespace vantor::transfer {

// Unix milliseconds.
using WallClock = std::function<std::int64_t()>;
// True: stop the operation at this point.
using CrashHook = std::function<bool(engine::CrashPoint)>;

struct HookSet {
  std::shared_ptr<const WallClock> clock;
  std::shared_ptr<const CrashHook> crash_points;
  fs::FileHookPtr file_hook;

  std::int64_t now_ms() const { return (*clock)(); }
  bool stop_at(engine::CrashPoint p) const { return (*crash_points)(p); }
};

HookSet default_hooks();

}  // namespace vantor::transfer
