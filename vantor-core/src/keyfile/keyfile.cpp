/*
 * Stores two 32-byte secrets in one file of fixed layout and changes that file only as a whole.
 * write_atomic fills a temporary file beside the target, syncs it, renames it into place and
 * flushes the directory, so a reader finds a complete file or none. read accepts only a private
 * file whose length and fixed bytes match what encode produces. The FileKeyStore methods are built
 * on these functions, and replacing the state key means reading both secrets and writing both
 * back.
 */
#include "keyfile/keyfile.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "fsutil/remove.hpp"
#include "state/files.hpp"
#include "state_dir/state_dir.hpp"

namespace vantor::keyfile {
namespace {

using state::StateErrc;
using state::StateError;

constexpr std::uint8_t HEAD[] = {0xA3, 0x01, 0x01, 0x02, 0x58, 0x20};
constexpr std::uint8_t MIDDLE[] = {0x03, 0x58, 0x20};
// Each offset is where the part before it ends: 6 fixed bytes, then 6 + 32 = 38, then 38 + 3 = 41.
// The state key fills bytes 41 to 72.
constexpr std::size_t IDENTITY_AT = 6, MIDDLE_AT = 38, STATE_KEY_AT = 41;
// Larger than a valid image, so that a file with extra bytes is seen as too long and not cut to a
// length that would pass.
constexpr std::size_t READ_LIMIT = 128;

StateError io_errno(int err) { return StateError::io(IoError::from_errno(err)); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Returns the result so that a writer can notice a failed close. The descriptor is forgotten
  // even then, because Linux has released it and a second close could hit another file with the
  // same number.
  int close() {
    int r = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// A variable so that tests can swap the call; both renames below go through it.
std::atomic<RenameAt2> rename_call{&::renameat2};

// Moves tmp to path unless path exists. File systems without rename flags (eCryptfs,
// many FUSE ones) refuse RENAME_NOREPLACE; a hard link never replaces either.
Result<void, StateError> rename_noreplace(const std::filesystem::path& tmp, const std::filesystem::path& path) {
  if (rename_call.load()(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err == EEXIST) return unexpected(StateError(StateErrc::KeyStoreInconsistent));
  // These three codes mean that the call or its flag is not supported, and lead to the hard link
  // below. Other errors are final.
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return unexpected(io_errno(err));
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return unexpected(StateError(StateErrc::KeyStoreInconsistent));
    return unexpected(io_errno(errno));
  }
  // keys.cbor is in place; a temporary name left behind is removed on the next write.
  ::unlink(tmp.c_str());
  return {};
}

// Stays in the same directory, since a rename cannot cross file systems: keys.cbor becomes
// keys.cbor.tmp.
std::filesystem::path tmp_path(const std::filesystem::path& path) {
  return std::filesystem::path(path.string() + ".tmp");
}

Result<void, StateError> write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      // A signal before any byte was written is no failure; a partial write moves on to the rest.
      if (errno == EINTR) continue;
      return unexpected(io_errno(errno));
    }
    if (w == 0) return unexpected(StateError::io(IoError::with_message(IoKind::write_zero, "failed to write whole buffer")));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Steps between creating the temporary file and the rename; the caller cleans up.
Result<void, StateError> write_and_rename(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                          const Image& image, const BeforeRename& before_rename, bool& crashed) {
  // The mode is set explicitly: the umask must not decide who can read the secrets.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!fd) return unexpected(io_errno(errno));
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) return unexpected(io_errno(errno));
  if (auto w = write_all(fd.get(), image.reveal().data(), IMAGE_LEN); !w) return w;
  // Must come before the rename, or a power loss could leave the final name on an empty or partial
  // file.
  if (::fsync(fd.get()) != 0) return unexpected(io_errno(errno));
  // Closed by hand because the destructor would drop an error.
  if (fd.close() != 0) return unexpected(io_errno(errno));

  // The mere presence of the hook selects replacing an existing file; without one, an existing
  // file is an error. A hook that returns true stops just before the rename.
  if (before_rename) {
    if (before_rename()) {
      crashed = true;
      return unexpected(StateError::io(IoError::with_message(IoKind::other, "simulated crash")));
    }
    if (rename_call.load()(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), 0) != 0) return unexpected(io_errno(errno));
    return {};
  }
  struct stat st;
  // An early answer only. stat follows links and so misses a dangling one, which the rename below
  // still refuses.
  if (::stat(path.c_str(), &st) == 0) return unexpected(StateError(StateErrc::KeyStoreInconsistent));
  return rename_noreplace(tmp, path);  // a file that appeared meanwhile is never overwritten
}

}  // namespace

// Returns the previous function so that a test can put it back.
RenameAt2 set_rename_for_tests(RenameAt2 fn) noexcept { return rename_call.exchange(fn); }

// A missing file is an empty result and not an error; a file that is there but malformed or open
// to others is an error.
Result<std::optional<Keys>, StateError> read(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO at the path from stalling the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<Keys>();
    // A link in place of the key file is judged itself, and a link is never private.
    if (errno == ELOOP) return unexpected(StateError::key_file_too_open(std::string(state::KEYS_CBOR)));
    return unexpected(io_errno(errno));
  }
  // Asked of the open descriptor, so the answer concerns the very file that is read next.
  auto priv = state_dir::check_file_private(fd.get());
  if (!priv) return unexpected(StateError::io(std::move(priv).error()));
  if (!*priv) return unexpected(StateError::key_file_too_open(std::string(state::KEYS_CBOR)));

  SecretArray<READ_LIMIT> buf;  // zeroed now and on every way out
  auto b = buf.reveal_mut();
  std::size_t got = 0;
  for (;;) {
    // Reached once 128 bytes have arrived, which is already more than a valid image; shorter wrong
    // lengths are caught after the loop.
    if (got == READ_LIMIT) return unexpected(StateError(StateErrc::EntryMalformed));
    ssize_t n = ::read(fd.get(), b.data() + got, READ_LIMIT - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(io_errno(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Only the length and the fixed bytes are compared; the secrets themselves can hold any value.
  if (got != IMAGE_LEN || std::memcmp(b.data(), HEAD, sizeof HEAD) != 0 ||
      std::memcmp(b.data() + MIDDLE_AT, MIDDLE, sizeof MIDDLE) != 0)
    return unexpected(StateError(StateErrc::EntryMalformed));
  return std::optional<Keys>(Keys{keystore::Secret(ByteView(b.data() + IDENTITY_AT, 32)),
                                  keystore::Secret(ByteView(b.data() + STATE_KEY_AT, 32))});
}

// The counterpart of read: both use the same offsets, so a change of layout must be made in both.
Image encode(const keystore::Secret& identity, const keystore::Secret& state_key) {
  Image image;
  auto out = image.reveal_mut();
  std::memcpy(out.data(), HEAD, sizeof HEAD);
  std::memcpy(out.data() + IDENTITY_AT, identity.reveal().data(), 32);
  std::memcpy(out.data() + MIDDLE_AT, MIDDLE, sizeof MIDDLE);
  std::memcpy(out.data() + STATE_KEY_AT, state_key.reveal().data(), 32);
  return image;
}

Result<void, StateError> write_atomic(const std::filesystem::path& path, const Image& image,
                                      const BeforeRename& before_rename) {
  const auto dir = path.parent_path();
  // A bare file name such as keys.cbor is refused, as it names no directory to flush afterwards.
  if (dir.empty()) return unexpected(StateError(StateErrc::EntryMalformed));
  const auto tmp = tmp_path(path);
  [[maybe_unused]] auto stale = fsutil::remove_file(tmp);  // a leftover of an earlier stop; failures show below

  bool crashed = false;
  auto done = write_and_rename(path, tmp, image, before_rename, crashed);
  if (!done) {
    // A simulated crash keeps the temporary file, as a real one would; the next write removes it.
    if (!crashed) ::unlink(tmp.c_str());
    return done;
  }
  // The new name is sure to survive a power loss only once the directory is flushed too.
  state_dir::flush_dir(dir);
  return {};
}

Result<void, StateError> replace_state_key(const std::filesystem::path& path, const keystore::Secret& state_key) {
  auto keys = read(path);
  if (!keys) return unexpected(std::move(keys).error());
  if (!*keys) return unexpected(StateError(StateErrc::EntryMissing));
  Image image = encode((*keys)->identity, state_key);
  // The hook does nothing but be present, which lets the rename replace the current file.
  return write_atomic(path, image, [] { return false; });
}

Result<std::optional<keystore::Secret>, StateError> FileKeyStore::load(keystore::Entry e) {
  auto keys = read(path_);
  if (!keys) return unexpected(std::move(keys).error());
  if (!*keys) return std::optional<keystore::Secret>();
  // The other secret wipes itself with `keys`.
  return std::optional<keystore::Secret>(e == keystore::Entry::identity ? (*keys)->identity : (*keys)->state_key);
}

// Passes no hook, so an existing key file is left as it is and reported as KeyStoreInconsistent.
Result<void, StateError> FileKeyStore::create_both(const keystore::Secret& identity, const keystore::Secret& state_key) {
  Image image = encode(identity, state_key);
  return write_atomic(path_, image);
}

// Both secrets share one file that is written whole, so a single one cannot be created.
Result<void, StateError> FileKeyStore::create_one(keystore::Entry, const keystore::Secret&) {
  return unexpected(StateError(StateErrc::KeyStoreInconsistent));
}

// Succeeds when there is nothing to delete. The temporary file goes too, because an interrupted
// write can leave both secrets in it.
Result<void, StateError> FileKeyStore::delete_all() {
  const auto dir = path_.parent_path();
  if (dir.empty()) return unexpected(StateError(StateErrc::EntryMalformed));
  if (auto r = fsutil::remove_file_if_present(path_); !r) return unexpected(StateError::io(std::move(r).error()));
  state_dir::flush_dir(dir);
  const auto tmp = tmp_path(path_);
  struct stat st;
  // A directory of that name is not ours to remove.
  if (::lstat(tmp.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (auto r = fsutil::remove_file_if_present(tmp); !r) return unexpected(StateError::io(std::move(r).error()));
  return {};
}

Result<void, StateError> FileKeyStore::replace_state_key(const keystore::Secret& secret) {
  return keyfile::replace_state_key(path_, secret);
}

}  // namespace vantor::keyfile
