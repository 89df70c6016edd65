/*
 * Supplies the default hooks: the system's wall clock, a crash hook that lets every operation run
 * on, and a probe that asks the file system for free space on each call.
 */
#include "transfer/hooks.hpp"

#include <sys/statvfs.h>

#include <cerrno>

namespace vantor::transfer::engine {
namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
  }
};

class NeverCrash final : public CrashHook {
 public:
  bool stop_at(CrashPoint) const override { return false; }
};

class OsFreeSpace final : public FreeSpaceProbe {
 public:
  Result<std::uint64_t, IoError> available(const std::string& dir) const override {
    struct statvfs s {};
    if (::statvfs(dir.c_str(), &s) != 0) return unexpected(IoError::from_errno(errno));
    // The product is taken in 128 bits because two 64-bit factors can overflow: 2^60 blocks of
    // 4096 bytes make 2^72. A result too large for the return type is reported as UINT64_MAX
    // instead of wrapping to a small number.
    const auto bavail = static_cast<unsigned __int128>(s.f_bavail) * s.f_frsize;
    return bavail > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(bavail);
  }
};

}  // namespace

ClockPtr system_clock() { return std::make_shared<SystemClock>(); }
CrashHookPtr never_crash() { return std::make_shared<NeverCrash>(); }
FreeSpaceProbePtr os_free_space_probe() { return std::make_shared<OsFreeSpace>(); }

}  // namespace vantor::transfer::engine
