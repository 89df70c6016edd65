/*
 * Wraps one descriptor in reads and writes at explicit offsets and turns each system call failure
 * into an IoError. The opening functions check the file type on the open descriptor, not on the
 * path, so the file checked is the file used even if the path changes meanwhile. Offsets are
 * 64-bit unsigned here but signed in the system calls, so they are compared with MAX_OFFSET before
 * a cast.
 */
#include "keyfile/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

namespace vantor::keyfile {
namespace {

// The most one system call moves; larger requests are split (writes) or shortened (reads).
constexpr std::uint64_t MAX_CHUNK = 0xFFFFFFFFu;
constexpr std::uint64_t MAX_OFFSET = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

IoError not_regular() { return IoError::with_message(IoKind::invalid_input, "not a regular file"); }

// Joins seconds and nanoseconds into one count: 2 s and 5 ns give 2000000005. A time too large for
// 64 bits gives no value instead of a wrapped one.
std::optional<std::int64_t> mtime_ns(const struct stat& st) {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(st.st_mtim.tv_sec), std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(st.st_mtim.tv_nsec), &ns))
    return std::nullopt;
  return ns;
}

}  // namespace

Result<std::unique_ptr<DurableFile>, IoError> DurableFile::create_new(const std::filesystem::path& path) {
  // With O_EXCL an existing name, even a dangling link, fails with EEXIST. The umask narrows the
  // 0666 mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(IoError::from_errno(errno));
  return std::make_unique<DurableFile>(fd);
}

Result<std::unique_ptr<DurableFile>, IoError> DurableFile::open_existing(const std::filesystem::path& path,
                                                                         Access access) {
  // O_NONBLOCK so that a FIFO put at the path cannot stall the open; it is refused below.
  const int mode = access == Access::read ? O_RDONLY : O_RDWR;
  int fd = ::open(path.c_str(), mode | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    // ELOOP is a link refused by O_NOFOLLOW, EISDIR a directory opened for writing. A directory
    // opened for reading gets through here and is refused by the type check below.
    if (err == ELOOP || err == EISDIR) return unexpected(not_regular());
    return unexpected(IoError::from_errno(err));
  }
  // Owns the descriptor from here on, so each early return below closes it.
  auto file = std::make_unique<DurableFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return unexpected(not_regular());
  const int flags = ::fcntl(fd, F_GETFL);
  // Clears only O_NONBLOCK and keeps the other status flags.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return unexpected(IoError::from_errno(errno));
  return file;
}

// A file longer than the limit is cut without an error, so the caller may hold just a prefix. With
// a limit of 5000, a large file is asked for 4096 bytes and, once those arrive, for the last 904.
Result<Bytes, IoError> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unexpected(IoError::from_errno(errno));
  DurableFile file(fd);  // closes on every way out
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return unexpected(not_regular());
  Bytes out;
  std::uint8_t chunk[4096];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof chunk, limit - out.size());
    auto n = file.read_at(out.size(), std::span<std::uint8_t>(chunk, want));
    if (!n) {
      // read_at does not retry by itself. Nothing was appended, so the next round asks for the
      // same offset again.
      if (n.error().os_code == EINTR) continue;
      return unexpected(std::move(n).error());
    }
    if (*n == 0) break;
    out.insert(out.end(), chunk, chunk + *n);
  }
  return out;
}

DurableFile::~DurableFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Makes a single pread, so fewer bytes than asked may come back; for a non-empty buffer, zero
// means the end of the file.
Result<std::size_t, IoError> DurableFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
  // No file can reach an offset that off_t cannot hold: that is past the end.
  if (offset > MAX_OFFSET) return std::size_t{0};
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), MAX_CHUNK));
  const ssize_t n = ::pread(fd_, buf.data(), want, static_cast<off_t>(offset));
  if (n < 0) return unexpected(IoError::from_errno(errno));
  return static_cast<std::size_t>(n);
}

// Either writes everything or fails, but a failure can leave the first part written, and the error
// does not tell how much. An empty write succeeds at any offset.
Result<std::size_t, IoError> DurableFile::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::size_t{0};
  std::size_t written = 0;
  while (written < bytes.size()) {
    const std::uint64_t at = offset + written;
    // The first test catches a sum that wrapped past 64 bits, the second an offset that off_t
    // cannot hold.
    if (at < offset || at > MAX_OFFSET) return unexpected(IoError::from_errno(EFBIG));
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - written, MAX_CHUNK));
    // Not retried, not even after EINTR: the caller decides what a failed write means.
    const ssize_t n = ::pwrite(fd_, bytes.data() + written, chunk, static_cast<off_t>(at));
    if (n < 0) return unexpected(IoError::from_errno(errno));
    // Without progress the loop would never end.
    if (n == 0) return unexpected(IoError::bare(IoKind::write_zero));
    written += static_cast<std::size_t>(n);
  }
  return bytes.size();
}

Result<std::uint64_t, IoError> DurableFile::len() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// Cuts the file or extends it with zero bytes.
Result<void, IoError> DurableFile::set_len(std::uint64_t length) {
  if (length > MAX_OFFSET) return unexpected(IoError::from_errno(EFBIG));
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return unexpected(IoError::from_errno(errno));
  return {};
}

// Covers the file itself, not its name: a newly created file also needs its directory flushed to
// be found after a power loss.
Result<void, IoError> DurableFile::sync() {
  if (::fsync(fd_) != 0) return unexpected(IoError::from_errno(errno));
  return {};
}

std::optional<std::int64_t> DurableFile::modified() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return mtime_ns(st);
}

// Size and time come from the same call and so describe one moment. A time that does not fit
// leaves only that field empty.
Result<transfer::fs::FileStamp, IoError> DurableFile::stamp() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return unexpected(IoError::from_errno(errno));
  return transfer::fs::FileStamp{static_cast<std::uint64_t>(st.st_size), mtime_ns(st)};
}

std::unique_ptr<transfer::fs::HookFile> DurableFile::duplicate() {
  // Unlike plain dup, this keeps the new descriptor close-on-exec. Both objects close their own
  // descriptor, and as reads and writes carry their offsets, they do not disturb each other
  // through a shared position.
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  return std::make_unique<DurableFile>(fd);
}

}  // namespace vantor::keyfile
