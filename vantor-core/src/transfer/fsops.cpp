// The operating system's file operations for the transfer code. Placement never
// replaces a name: renameat2(RENAME_NOREPLACE), else a hard link, else an empty
// placeholder that must still be ours (same inode, still empty) when it is swapped.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "keyfile/durable_file.hpp"
#include "transfer/dir_flush.hpp"
#include "transfer/fs.hpp"
#include "util/chunk_pool.hpp"

namespace vantor::transfer::fs {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Bounds the waits on a busy name. Each placement route counts from its own start, so a move that
// falls back to the placeholder gets a fresh ten seconds.
constexpr auto PLACE_RETRY_FOR = std::chrono::seconds(10);

IoError errno_error(int err) { return IoError::from_errno(err); }

// Creating, renaming or removing a name takes its folder's lock in the kernel, which
// spins while another thread holds it; the files of a drop all land in one folder, and
// the blocking pool's threads name them at once. Our own such calls in one folder take
// turns here instead, so a thread that waits sleeps. Folders share a few locks by hash.
class FolderTurns {
 public:
  // The turn lasts as long as the returned lock, so the caller must keep it across the system
  // call. A thread holding one turn must not take another: two folders can share a mutex, and it
  // is not recursive.
  std::unique_lock<std::mutex> take(const std::filesystem::path& file) { return std::unique_lock(locks_[of(file)]); }

 private:
  static constexpr std::size_t LOCKS = 16;
  // Hashes the text before the last slash: "/in/a.bin" and "/in/b.bin" both hash "/in", a bare
  // name hashes the empty string. Two spellings of one folder may get different locks, which costs
  // only speed, as the kernel still does its own locking.
  static std::size_t of(const std::filesystem::path& file) {
    const std::string_view p = file.native();
    const auto slash = p.rfind('/');
    return std::hash<std::string_view>{}(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash)) %
           LOCKS;
  }
  std::array<std::mutex, LOCKS> locks_;
};

// One set for the whole process, built on first use, so separate hook objects still take turns
// with each other.
FolderTurns& folder_turns() {
  static FolderTurns turns;
  return turns;
}

// The flags decide what happens, not the name: callers pass RENAME_NOREPLACE or RENAME_EXCHANGE.
// Failure is -1 with errno set, and a kernel without the call gives ENOSYS, which the callers turn
// into a fallback.
int renameat2_noreplace(const char* from, const char* to, unsigned flags) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, flags));
}

// The open itself refuses a link (O_NOFOLLOW); only a refused open looks at what the
// path is, to tell a link from the rest.
Result<std::unique_ptr<HookFile>, IoError> open_checked(const std::filesystem::path& path,
                                                        keyfile::DurableFile::Access access) {
  auto f = keyfile::DurableFile::open_existing(path, access);
  if (!f) {
    IoError e = std::move(f).error();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return unexpected(IoError::with_message(IoKind::other, "symlink"));
    // Matched by its exact text, so this line has to follow any change of wording in DurableFile.
    if (e.message == "not a regular file") e.kind = IoKind::other;
    return unexpected(std::move(e));
  }
  return std::unique_ptr<HookFile>(std::move(*f));
}

// A source inside the staging directory, opened one component at a time without
// following any link: a link swapped into a component after the staging check cannot
// lead the open out of the directory.
Result<std::unique_ptr<HookFile>, IoError> open_beneath(const std::filesystem::path& staging,
                                                        const std::filesystem::path& path) {
  std::error_code ec;
  const auto base = std::filesystem::canonical(staging, ec);
  if (ec) return unexpected(IoError::with_message(IoKind::other, "the staging directory is not available"));
  // Compares text only, so `path` must already be canonical, as check_staged returns it. With base
  // "/srv/st", "/srv/st/a/b.txt" gives "a/b.txt", while "/srv/x" gives "../x" and is refused.
  const auto rel = path.lexically_relative(base);
  if (rel.empty() || rel == "." || *rel.begin() == "..")
    return unexpected(IoError::with_message(IoKind::other, "not below the staging directory"));
  int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return unexpected(errno_error(errno));
  std::vector<std::string> parts;
  for (const auto& c : rel) parts.push_back(c.string());
  // Opens every component but the last, each relative to the one before, holding one directory
  // descriptor at a time. For "a/b/c.txt" it opens "a", then "b", and leaves "c.txt" to the open
  // after the loop.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // A ".." further in survives lexically_relative, which does not normalise: "a/../../x" begins
    // with "a" and passes the test above. It is refused here, before it can climb out.
    const int next = parts[i] == ".." ? -1 : ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close can change it. After ".." no open was made and this value is stale, so
    // the test below looks at the name first.
    const int err = errno;
    ::close(dir);
    if (next < 0) {
      if (parts[i] == ".." || err == ELOOP || err == ENOTDIR)
        return unexpected(IoError::with_message(IoKind::other, "not below the staging directory"));
      return unexpected(errno_error(err));
    }
    dir = next;
  }
  // O_NONBLOCK: a FIFO put there cannot stall the open; it is refused below.
  const int fd = ::openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int err = errno;
  ::close(dir);
  if (fd < 0) {
    if (err == ELOOP) return unexpected(IoError::with_message(IoKind::other, "symlink"));
    return unexpected(errno_error(err));
  }
  // The object takes the descriptor before the checks, so none of the returns below closes it by
  // hand.
  auto file = std::make_unique<keyfile::DurableFile>(fd);
  struct stat st {};
  // Inspects the open descriptor rather than the path, so the file checked is the file that will
  // be read.
  if (::fstat(fd, &st) != 0) return unexpected(errno_error(errno));
  if (!S_ISREG(st.st_mode)) return unexpected(IoError::with_message(IoKind::other, "not a regular file"));
  const int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the whole set of status flags, hence the read first. With O_NONBLOCK gone,
  // reads block as HookFile promises.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return unexpected(errno_error(errno));
  return std::unique_ptr<HookFile>(std::move(file));
}

// 100-nanosecond units since 1601-01-01, saturating below at 0.
std::uint64_t filetime_of(const struct timespec& ts) {
  // Seconds from 1601 to 1970: 369 years with 89 leap days are 134,774 days of 86,400 seconds. A
  // time of 1 s and 500 ns after 1970 becomes 11,644,473,601 * 10,000,000 + 5.
  constexpr std::int64_t EPOCH_DIFF_S = 11'644'473'600;
  const std::int64_t s = ts.tv_sec + EPOCH_DIFF_S;
  // Without this a time before 1601 would wrap to a huge value in the unsigned cast.
  if (s < 0) return 0;
  return static_cast<std::uint64_t>(s) * 10'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

// An inode number is unique only within its device, so both must match.
bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Readers must look at `kind` first: `error` has a meaning only with Failed and `point` only with
// Stopped; elsewhere they are default fillers.
PlaceOutcome outcome(PlaceOutcome::Kind k) { return PlaceOutcome{k, {}, {}}; }
PlaceOutcome failed(int err) { return PlaceOutcome{PlaceOutcome::Kind::Failed, errno_error(err), {}}; }
PlaceOutcome stopped(::vantor::engine::CrashPoint p) { return PlaceOutcome{PlaceOutcome::Kind::Stopped, {}, p}; }

// Without an atomic exchange a plain rename could replace whatever took the name since
// the placeholder was checked. Give the name up and take it back by a route that fails
// on a taken name: a hard link, else a rename that never replaces.
PlaceOutcome place_without_exchange(const std::filesystem::path& src, const std::filesystem::path& dst,
                                    const struct stat& mine) {
  // Looks again because time has passed since the caller's check. lstat keeps a link at the name
  // from being judged by its target, and any mismatch leaves the name alone.
  struct stat now {};
  if (::lstat(dst.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_size != 0 || !same_inode(now, mine))
    return outcome(PlaceOutcome::Kind::Exists);
  // From here no placeholder is left, so the failure returns below have nothing to clean up. If
  // someone takes the free name first, the link fails with EEXIST and the source stays where it
  // was.
  if (::unlink(dst.c_str()) != 0) return failed(errno);
  if (::linkat(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), 0) == 0) {
    ::unlink(src.c_str());
    return outcome(PlaceOutcome::Kind::Placed);
  }
  int err = errno;
  // The file system refuses hard links, or the file has too many; a rename that never replaces may
  // still work there.
  if (err == EPERM || err == EOPNOTSUPP || err == EMLINK) {
    if (renameat2_noreplace(src.c_str(), dst.c_str(), RENAME_NOREPLACE) == 0) return outcome(PlaceOutcome::Kind::Placed);
    err = errno;
  }
  if (err == EEXIST) return outcome(PlaceOutcome::Kind::Exists);
  if (err == EXDEV) return outcome(PlaceOutcome::Kind::OtherVolume);
  return failed(err);
}

// Claims the name with an empty file, then exchanges the two names in one step. Afterwards the
// source path names the placeholder, which is unlinked. `mine` records the placeholder's inode,
// and each later check compares against it.
PlaceOutcome place_by_placeholder(const std::filesystem::path& src, const std::filesystem::path& dst,
                                  const CrashCallback& crash) {
  // O_EXCL makes the claim atomic: exactly one creator wins. The mode given here does not reach
  // the placed file, which keeps its own inode and permissions.
  const int fd = ::open(dst.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) return outcome(PlaceOutcome::Kind::Exists);
    if (err == EXDEV) return outcome(PlaceOutcome::Kind::OtherVolume);
    return failed(err);
  }
  struct stat mine {};
  const bool have_mine = ::fstat(fd, &mine) == 0;
  ::close(fd);
  if (!have_mine) return outcome(PlaceOutcome::Kind::Exists);
  // Stopping here leaves both names: the full file at `src` and the empty placeholder at `dst`.
  // The callback may be empty, so it is tested before the call.
  if (crash && crash(::vantor::engine::CrashPoint::PromotionAfterPlaceholder))
    return stopped(::vantor::engine::CrashPoint::PromotionAfterPlaceholder);

  const auto start = steady_clock::now();
  auto backoff = milliseconds(100);
  for (;;) {
    // Repeated each round, since the name can change hands while this thread sleeps.
    struct stat now {};
    if (::lstat(dst.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_size != 0 || !same_inode(now, mine))
      return outcome(PlaceOutcome::Kind::Exists);
    // Swap the file with our placeholder, then check that what came back is still ours.
    int rc = renameat2_noreplace(src.c_str(), dst.c_str(), RENAME_EXCHANGE);
    if (rc == 0) {
      struct stat back {};
      // After the exchange `src` names whatever `dst` held. The size is tested again because
      // someone may have written into the placeholder between the check and the swap; then it is
      // no longer ours to delete.
      if (::lstat(src.c_str(), &back) == 0 && same_inode(back, mine) && back.st_size == 0) {
        ::unlink(src.c_str());
        return outcome(PlaceOutcome::Kind::Placed);
      }
      // Someone else's file had taken the name: put both back.
      renameat2_noreplace(src.c_str(), dst.c_str(), RENAME_EXCHANGE);
      return outcome(PlaceOutcome::Kind::Exists);
    }
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) return place_without_exchange(src, dst, mine);
    // Sleeps of 100, 200, 400 and 800 ms, then 1 s each. The limit is tested before a sleep, not
    // cut into it: a try failing at about 9.5 s still waits a second, and the one at 10.5 s is the
    // last.
    if ((err == EACCES || err == EBUSY) && steady_clock::now() - start < PLACE_RETRY_FOR) {
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, milliseconds(1000));
      continue;
    }
    // Giving up: the placeholder goes, so no empty file stays under the final name, but only while
    // it is still the one made here.
    struct stat left {};
    if (::lstat(dst.c_str(), &left) == 0 && S_ISREG(left.st_mode) && left.st_size == 0 && same_inode(left, mine))
      ::unlink(dst.c_str());
    if (err == EEXIST) return outcome(PlaceOutcome::Kind::Exists);
    if (err == EXDEV) return outcome(PlaceOutcome::Kind::OtherVolume);
    return failed(err);
  }
}

// linkat fails on a taken name by itself, so no check comes first. Between the link and the unlink
// both paths name one inode; a stop there leaves the whole file under both, and same_file answers
// true for them.
PlaceOutcome place_by_link(const std::filesystem::path& src, const std::filesystem::path& dst,
                           const CrashCallback& crash) {
  if (::linkat(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), 0) != 0) {
    const int err = errno;
    // No hard links here, so the name is claimed with a placeholder instead.
    if (err == EPERM || err == EOPNOTSUPP || err == EMLINK) return place_by_placeholder(src, dst, crash);
    if (err == EEXIST) return outcome(PlaceOutcome::Kind::Exists);
    if (err == EXDEV) return outcome(PlaceOutcome::Kind::OtherVolume);
    return failed(err);
  }
  if (crash && crash(::vantor::engine::CrashPoint::PromotionAfterLink))
    return stopped(::vantor::engine::CrashPoint::PromotionAfterLink);
  ::unlink(src.c_str());
  return outcome(PlaceOutcome::Kind::Placed);
}

// The first choice: one rename that either takes a free name or fails. Routes fall back in one
// direction, from move to link to placeholder, so they cannot loop.
PlaceOutcome place_by_move(const std::filesystem::path& src, const std::filesystem::path& dst,
                           const CrashCallback& crash) {
  const auto start = steady_clock::now();
  auto backoff = milliseconds(10);
  for (;;) {
    // Taken anew for each try and released before a fallback or a sleep, so a thread waiting on a
    // busy name does not hold up the others in that folder.
    auto turn = folder_turns().take(dst);
    if (renameat2_noreplace(src.c_str(), dst.c_str(), RENAME_NOREPLACE) == 0) return outcome(PlaceOutcome::Kind::Placed);
    const int err = errno;
    turn.unlock();
    switch (err) {
      case EEXIST: return outcome(PlaceOutcome::Kind::Exists);
      case EXDEV: return outcome(PlaceOutcome::Kind::OtherVolume);
      case EINVAL:
      case ENOSYS:
      case EOPNOTSUPP: return place_by_link(src, dst, crash);
      // Only EBUSY is retried. EACCES, which the placeholder route also waits out, fails at once
      // here.
      case EBUSY: break;
      default: return failed(err);
    }
    const auto spent = steady_clock::now() - start;
    if (spent >= PLACE_RETRY_FOR) return failed(err);
    // The last sleep is cut to the time left, so one more try comes right at the limit. The waits
    // are 10, 20, 40 ms and so on up to 500.
    std::this_thread::sleep_for(std::min<steady_clock::duration>(backoff, PLACE_RETRY_FOR - spent));
    backoff = std::min(backoff * 2, milliseconds(500));
  }
}

// Component-wise: is `p` strictly below `base`?
bool strictly_below(const std::filesystem::path& base, const std::filesystem::path& p) {
  // Whole components are compared, so "/srv/st2/x" is not below "/srv/st" although the text begins
  // alike. A path equal to the base has nothing left over and answers false.
  auto b = base.begin();
  auto i = p.begin();
  for (; b != base.end(); ++b, ++i) {
    if (b->empty()) continue;
    if (i == p.end() || *i != *b) return false;
  }
  for (; i != p.end(); ++i)
    if (!i->empty()) return true;
  return false;
}

// 0, or the errno of a failure that matters: a folder that is gone or a file system
// that cannot flush folders leaves nothing to flush.
int flush_dir_now(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  const int rc = ::fsync(fd);
  // Kept before close can overwrite it; it means something only when `rc` is not 0.
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != EROFS && err != EOPNOTSUPP) return err;
  return 0;
}

// Holds no fields, so threads can share one object. What calls do share, the folder turns and the
// joined directory flush, lives in function statics.
class OsFileHook final : public FileHook {
 public:
  Result<std::unique_ptr<HookFile>, IoError> create_new(const std::filesystem::path& path) override {
    auto turn = folder_turns().take(path);
    auto f = keyfile::DurableFile::create_new(path);
    turn.unlock();
    if (!f) return unexpected(std::move(f).error());
    return std::unique_ptr<HookFile>(std::move(*f));
  }
  Result<std::unique_ptr<HookFile>, IoError> open_read_write(const std::filesystem::path& path) override {
    return open_checked(path, keyfile::DurableFile::Access::read_write);
  }
  Result<std::unique_ptr<HookFile>, IoError> open_read(const std::filesystem::path& path) override {
    return open_checked(path, keyfile::DurableFile::Access::read);
  }
  Result<std::unique_ptr<HookFile>, IoError> open_source(const std::optional<std::filesystem::path>& staging,
                                                         const std::filesystem::path& path) override {
    // With a staging directory the path must lie below it and is walked component by component;
    // otherwise it is opened as any file to read.
    if (staging) return open_beneath(*staging, path);
    return open_read(path);
  }
  std::optional<std::string> browser_file_name(const std::filesystem::path&) override { return std::nullopt; }
  bool storage_full() override { return false; }
  bool evicts_completed() override { return false; }
  bool exists(const std::filesystem::path& path) override {
    struct stat st {};
    // stat follows links, so a dangling link counts as missing, and so does a path that cannot be
    // searched.
    return ::stat(path.c_str(), &st) == 0;
  }
  Result<std::filesystem::path, IoError> check_staged(const std::filesystem::path& staging,
                                                      const std::filesystem::path& path) override {
    std::error_code ec;
    const auto base = std::filesystem::canonical(staging, ec);
    if (ec) return unexpected(IoError::with_message(IoKind::other, "the staging directory is not available"));
    // Both sides are resolved, so links and ".." are gone before the comparison. The resolved path
    // is also what open_beneath needs for its own comparison of text.
    const auto canon = std::filesystem::canonical(path, ec);
    if (ec) return unexpected(IoError::with_message(IoKind::other, "not a file below the staging directory"));
    if (!strictly_below(base, canon))
      return unexpected(IoError::with_message(IoKind::other, "not below the staging directory"));
    struct stat st {};
    if (::lstat(canon.c_str(), &st) != 0)
      return unexpected(IoError::with_message(IoKind::other, "not a file below the staging directory"));
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
      return unexpected(IoError::with_message(IoKind::other, "not a regular file"));
    return canon;
  }
  Result<void, IoError> remove_file(const std::filesystem::path& path) override {
    // Held until return, so it covers the unlink. A missing file is reported as an error, not as
    // success.
    auto turn = folder_turns().take(path);
    if (::unlink(path.c_str()) != 0) return unexpected(errno_error(errno));
    return {};
  }
  Result<void, IoError> create_dir_all(const std::filesystem::path& path) override {
    if (path.empty()) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return unexpected(errno_error(ENOTDIR));
    }
    // Parents come first. For "/a/b/c" with only "/a" there, it makes "b" and flushes "/a", then
    // makes "c" and flushes "/a/b". The recursion ends at an existing folder, at "/" or at an
    // empty parent.
    const auto parent = path.has_relative_path() ? path.parent_path() : std::filesystem::path();
    if (!parent.empty() && parent != path) {
      if (auto r = create_dir_all(parent); !r) return r;
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
      const int err = errno;
      // Another thread may have made it since the stat above. A trailing slash also ends here: the
      // parent of "/a/b/" is "/a/b", which the recursion has just created.
      if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return unexpected(errno_error(err));
    }
    // The new entry lasts only once its parent is on disk.
    return sync_dir(parent.empty() ? std::filesystem::path(".") : parent);
  }
  Result<FileInfo, IoError> metadata(const std::filesystem::path& path) override {
    struct stat st {};
    // A link is described itself, so both is_file and is_dir stay false for it.
    if (::lstat(path.c_str(), &st) != 0) return unexpected(errno_error(errno));
    FileInfo fi;
    fi.len = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    fi.modified = filetime_of(st.st_mtim);
    fi.is_dir = S_ISDIR(st.st_mode);
    fi.is_file = S_ISREG(st.st_mode);
    return fi;
  }
  Result<std::vector<std::filesystem::path>, IoError> list_dir(const std::filesystem::path& path) override {
    DIR* d = ::opendir(path.c_str());
    if (!d) return unexpected(errno_error(errno));
    std::vector<std::filesystem::path> out;
    while (const dirent* e = ::readdir(d)) {
      // A view into the entry, which the next readdir may overwrite; the name is copied into `out`
      // before that.
      const std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      out.push_back(path / std::string(n));
    }
    ::closedir(d);
    return out;
  }
  Result<void, IoError> sync_dir(const std::filesystem::path& path) override {
    // The files of a drop land in one folder: their flushes that fall due together
    // share one.
    static SharedFlush shared(flush_dir_now);
    // Joined by the path's text. The static object serves every hook in the process, and 0 also
    // covers a folder that is gone.
    if (const int err = shared.flush(path.string()); err != 0) return unexpected(errno_error(err));
    return {};
  }
  PlaceOutcome place_final(const std::filesystem::path& src, const std::filesystem::path& dst, PlaceMode mode,
                           const CrashCallback& crash) override {
    switch (mode) {
      case PlaceMode::Move: return place_by_move(src, dst, crash);
      case PlaceMode::Link: return place_by_link(src, dst, crash);
      case PlaceMode::Placeholder: return place_by_placeholder(src, dst, crash);
    }
    // Reached only by a value outside the enum, such as one cast from a number; no file has been
    // touched.
    return failed(EINVAL);
  }
  Result<bool, IoError> same_file(const std::filesystem::path& a, const std::filesystem::path& b) override {
    // Links are followed, unlike in the placement checks, so a link and its target count as the
    // same file.
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0) return unexpected(errno_error(errno));
    if (::stat(b.c_str(), &sb) != 0) return unexpected(errno_error(errno));
    return same_inode(sa, sb);
  }
};

}  // namespace

FileHookPtr os_file_hook() { return std::make_shared<OsFileHook>(); }

Result<std::vector<Bytes>, IoError> read_exact_at(HookFile& file, std::uint64_t offset,
                                                  const std::vector<std::size_t>& lengths) {
  std::vector<Bytes> out;
  out.reserve(lengths.size());
  // Runs on across the blocks. With offset 100 and lengths 4 and 4, reads of 3 and 1 bytes move it
  // to 103 and 104, where the second block starts. A length of 0 yields an empty block without a
  // read.
  std::uint64_t pos = offset;
  for (const auto len : lengths) {
    Bytes buf = chunk_pool::take(len);  // every byte is overwritten below
    std::size_t filled = 0;
    while (filled < len) {
      auto n = file.read_at(pos, std::span<std::uint8_t>(buf.data() + filled, len - filled));
      if (!n) {
        // Neither `filled` nor `pos` has moved, so the same range is asked for again.
        if (n.error().kind == IoKind::interrupted) continue;
        return unexpected(std::move(n).error());
      }
      if (*n == 0) return unexpected(IoError::with_message(IoKind::unexpected_eof, "failed to fill whole buffer"));
      filled += *n;
      // Stops at the maximum instead of wrapping, which would continue reading at the start of the
      // file.
      pos = pos > UINT64_MAX - *n ? UINT64_MAX : pos + *n;
    }
    out.push_back(std::move(buf));
  }
  return out;
}

Result<void, IoError> write_all_at_retrying(HookFile& file, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  for (;;) {
    auto w = file.write_all_at(offset, bytes);
    if (w) return {};
    if (w.error().kind != IoKind::interrupted) return unexpected(std::move(w).error());
  }
}

// Decided by the system's error number alone; kind and message play no part.
bool is_out_of_space(const IoError& e) noexcept { return e.os_code == ENOSPC || e.os_code == EDQUOT; }

}  // namespace vantor::transfer::fs
