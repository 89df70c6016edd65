/*
 * Claims a state directory in a fixed order: create and check it, lock engine.lock, classify
 * state.db, obtain the keys, open the database. The lock comes before the first look at state.db,
 * so two engines cannot classify it or set up keys side by side. Every failure passes through
 * fail(), which pairs the error with the step that stopped. Ownership of the lock rests on one
 * descriptor, -1 when none is held.
 */
#include "state/claim.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "state/files.hpp"
#include "state_dir/state_dir.hpp"

namespace vantor::state {

namespace fs = std::filesystem;

EngineLock& EngineLock::operator=(EngineLock&& o) noexcept {
  if (this != &o) {
    unlock();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void EngineLock::unlock() noexcept {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);  // closing releases it as well
  ::close(fd_);
  fd_ = -1;
}

void EngineLock::keep_until_exit() noexcept { fd_ = -1; }  // the descriptor stays open, and with it the lock

Result<EngineLock, StateError> lock_engine_file(const fs::path& dir) {
  const fs::path path = dir / ENGINE_LOCK;
  bool created = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Creating with O_EXCL first tells whether this call made the file, so the mode is set on a new
  // file only. O_NOFOLLOW refuses a symbolic link in both opens.
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return unexpected(StateError::io(IoError::from_errno(errno)));
  if (created && ::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return unexpected(StateError::io(IoError::from_errno(err)));
  }
  // A lock on the open file description: another open of the same file, in this
  // process or another, is refused.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because close() may overwrite errno.
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return unexpected(StateError(StateErrc::Locked));
    return unexpected(StateError::io(IoError::from_errno(err)));
  }
  return EngineLock(fd);
}

namespace {
ClaimError fail(StateError e, ClaimStage stage) {
  // Relies on the numeric order of the stages: RandomFailure at key_store (3) becomes random (5),
  // but at check_dir (1) it would keep its stage.
  if (e.code() == StateErrc::RandomFailure && stage >= ClaimStage::lock) stage = ClaimStage::random;
  return ClaimError{std::move(e), stage};
}
}  // namespace

Result<ClaimedStateDir, ClaimError> open_state_dir(const fs::path& dir, keystore::KeyStore& store) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return unexpected(fail(StateError::io(IoError::from_errno(ec.value())), ClaimStage::create_dir));

  if (auto r = state_dir::check_state_dir(dir); !r)
    return unexpected(fail(StateError::io(std::move(r).error()), ClaimStage::check_dir));

  auto lock = lock_engine_file(dir);
  if (!lock) return unexpected(fail(std::move(lock).error(), ClaimStage::lock));

  // From here on a failure drops `lock`, which unlocks and closes engine.lock.
  auto holds = classify_state_db(dir);
  if (!holds) return unexpected(fail(explain_open_failure(dir, std::move(holds).error()), ClaimStage::state_db));

  auto keys = keystore::load_or_create_keys(store, *holds);
  if (!keys)
    return unexpected(fail(keystore::explain_missing_entry(dir, store, std::move(keys).error()), ClaimStage::key_store));

  auto db = open_state_db(dir, keys->state_key);
  if (!db) return unexpected(fail(explain_open_error(std::move(db).error(), dir, store), ClaimStage::state_db));

  // The move leaves -1 in the local lock, so its destructor does not release the returned one.
  return ClaimedStateDir{std::move(*keys), std::move(*lock), std::move(*db)};
}

}  // namespace vantor::state
