#pragma once
// Claiming the state directory for one engine: the directory, its access checks, the
// exclusive lock on engine.lock (flock, so a second claim fails in this process and in
// any other), the device keys and the opened state.db, all or nothing.
#include <cstdint>
#include <filesystem>

#include "keystore/device_keys.hpp"
#include "keystore/key_store.hpp"
#include "state/error.hpp"
#include "state/open.hpp"

namespace vantor::state {

// The held lock on engine.lock. Destroying it unlocks and closes the descriptor.
class EngineLock {
 public:
  EngineLock(EngineLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  EngineLock& operator=(EngineLock&& o) noexcept;
  EngineLock(const EngineLock&) = delete;
  ~EngineLock() { unlock(); }

  // Unlocks and closes; the unlock's own failure is ignored.
  void unlock() noexcept;
  // Keeps the lock until the process ends: state.db could not be closed, and another
  // engine must not open it meanwhile.
  void keep_until_exit() noexcept;
  bool held() const noexcept { return fd_ >= 0; }

 private:
  friend Result<EngineLock, StateError> lock_engine_file(const std::filesystem::path& dir);
  explicit EngineLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Locked when another holder has it; Io for any other failure.
Result<EngineLock, StateError> lock_engine_file(const std::filesystem::path& dir);

enum class ClaimStage : std::uint8_t {
  create_dir = 0,
  check_dir = 1,
  lock = 2,
  key_store = 3,
  state_db = 4,
  random = 5,  // any RandomFailure from the lock on, in place of that step's stage
};

struct ClaimError {
  StateError error;
  ClaimStage stage;
};

// Members are destroyed in reverse order: the database closes before the lock goes.
struct ClaimedStateDir {
  keystore::DeviceKeys keys;  // identity pair and state key
  EngineLock lock;
  OpenedDb database;
};

Result<ClaimedStateDir, ClaimError> open_state_dir(const std::filesystem::path& dir, keystore::KeyStore& store);

}  // namespace vantor::state
