#pragma once
// The host hooks the transfer code calls instead of reading clocks or the disk's free
// space itself, so tests drive time, space and crash points.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "errors/engine_error.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"

namespace vantor::transfer::engine {

using ::vantor::engine::CrashPoint;

// Monotonic instants: read once by the engine and passed into jobs.
using Instant = std::chrono::steady_clock::time_point;

// The wall clock of stored times: Unix milliseconds, 0 for any time before 1970.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_ms() const = 0;
};
using ClockPtr = std::shared_ptr<const Clock>;
ClockPtr system_clock();

// Whether an operation is to stop at a crash point (tests only; the engine's never stops).
class CrashHook {
 public:
  virtual ~CrashHook() = default;
  virtual bool stop_at(CrashPoint p) const = 0;
};
using CrashHookPtr = std::shared_ptr<const CrashHook>;
CrashHookPtr never_crash();

// Bytes available to this user on the volume that holds the directory.
class FreeSpaceProbe {
 public:
  virtual ~FreeSpaceProbe() = default;
  virtual Result<std::uint64_t, IoError> available(const std::string& dir) const = 0;
};
using FreeSpaceProbePtr = std::shared_ptr<const FreeSpaceProbe>;
// statvfs: f_bavail × f_frsize.
FreeSpaceProbePtr os_free_space_probe();

// An optional hook of a host that keeps received files itself, told about a peer's
// transfer (a desktop host supplies none).
using ReceiverHostHook = std::shared_ptr<const std::function<void(std::string_view peer_id,
                                                                  std::span<const std::uint8_t> transfer_id)>>;

}  // namespace vantor::transfer::engine
