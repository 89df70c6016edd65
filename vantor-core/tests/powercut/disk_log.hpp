#pragma once
// What a power cut may leave of a folder tree: every call that matters for durability
// (creates, writes, truncations, renames, removals, file and folder flushes) made by a
// receiver under one root is recorded, through an SQLite file system layer beneath
// state.db's own, the log flush of state.db's group commit, and a file hook around the
// transfer code's; from the record, the disk images a cut at any point may leave are
// built and written back in place.
//
// A file's data is on disk once a flush of the file that began after the write has
// ended, a name once a flush of its folder has; anything else may or may not be there.
// A flush that fails drops what it was to write, as Linux may after a failed fsync: those
// writes reach no image, and a later flush that succeeds does not bring them back.
// Calls are recorded after they return, so a change that a flush running at the same
// time covered may count as still pending: that only adds images, never hides one.
//
//   DiskLog::get().start(root);      // what is under root now counts as on disk
//   ... run the receiver, note what the peer was told with told() ...
//   auto ops = DiskLog::get().stop();
//   write_image(root, build_image(base, ops, cut, ImageKind::flushed, seed));
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/forwarding_vfs.hpp"
#include "store/log_barrier.hpp"
#include "transfer/fs.hpp"

namespace vantor::testing::powercut {

namespace tfs = transfer::fs;

struct Op {
  enum class Kind : std::uint8_t { create, write, truncate, sync_file, rename, unlink, sync_dir, told, sync_failed };
  Kind kind = Kind::write;
  std::uint64_t ino = 0;      // create, write, truncate, sync_file, rename; told: the file's number
  std::string dir, name;      // create, unlink, rename (from); sync_dir: dir
  std::string to_name;        // rename, within dir
  std::uint64_t offset = 0;   // write: where; truncate: the new length; told: the offset told
  std::string data;           // write: the bytes; told: "ack" or "fin"
  bool barrier() const {
    return kind == Kind::sync_file || kind == Kind::sync_dir || kind == Kind::told || kind == Kind::sync_failed;
  }
};

inline Op op_of(Op::Kind k) {
  Op op;
  op.kind = k;
  return op;
}

// The tree as it was when recording started: every file counts as on disk.
struct Base {
  std::set<std::string> dirs;
  std::map<std::string, std::uint64_t> names;  // path -> inode
  std::map<std::uint64_t, std::string> content;
};

enum class ImageKind : std::uint8_t { flushed, everything, data_only, names_only, random };
inline const char* kind_name(ImageKind k) {
  static const char* const n[] = {"only flushed", "everything", "data without names", "names without data",
                                  "random subset"};
  return n[static_cast<int>(k)];
}

struct Image {
  std::set<std::string> dirs;
  std::map<std::string, std::string> files;  // path -> content
};

inline std::string parent_of(const std::string& p) { return std::filesystem::path(p).parent_path().string(); }
inline std::string leaf_of(const std::string& p) { return std::filesystem::path(p).filename().string(); }
inline std::string norm(const std::string& p) { return std::filesystem::path(p).lexically_normal().string(); }

class DiskLog {
 public:
  static DiskLog& get() {
    static DiskLog d;
    return d;
  }

  Base start(const std::filesystem::path& root) {
    std::lock_guard held(mutex_);
    root_ = norm(root.string());
    ops_.clear();
    names_.clear();
    Base b;
    b.dirs.insert(root_);
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      const std::string p = norm(e.path().string());
      if (e.is_directory()) {
        b.dirs.insert(p);
      } else if (e.is_regular_file() && !skipped(p)) {
        const auto ino = ++next_ino_;
        names_[p] = ino;
        b.names[p] = ino;
        std::ifstream in(p, std::ios::binary);
        b.content[ino] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    on_ = true;
    return b;
  }
  std::vector<Op> stop() {
    std::lock_guard held(mutex_);
    on_ = false;
    return std::move(ops_);
  }

  // The inode of the file at path, recorded as created when `created`; 0 outside the root.
  std::uint64_t open(const std::string& path, bool created) {
    std::lock_guard held(mutex_);
    const std::string p = norm(path);
    if (!mine(p)) return 0;
    auto it = names_.find(p);
    if (it != names_.end() && !created) return it->second;
    const auto ino = ++next_ino_;
    names_[p] = ino;
    Op op = op_of(Op::Kind::create);
    op.ino = ino;
    op.dir = parent_of(p);
    op.name = leaf_of(p);
    ops_.push_back(std::move(op));
    return ino;
  }
  void write(std::uint64_t ino, std::uint64_t offset, const void* bytes, std::size_t n) {
    if (!ino) return;
    Op op = op_of(Op::Kind::write);
    op.ino = ino;
    op.offset = offset;
    op.data.assign(static_cast<const char*>(bytes), n);
    push(std::move(op));
  }
  void truncate(std::uint64_t ino, std::uint64_t length) {
    if (!ino) return;
    Op op = op_of(Op::Kind::truncate);
    op.ino = ino;
    op.offset = length;
    push(std::move(op));
  }
  void sync_file(std::uint64_t ino) {
    if (!ino) return;
    Op op = op_of(Op::Kind::sync_file);
    op.ino = ino;
    push(std::move(op));
  }
  // A failed flush of the file: the writes it was to make durable are dropped.
  void sync_failed(std::uint64_t ino) {
    if (!ino) return;
    Op op = op_of(Op::Kind::sync_failed);
    op.ino = ino;
    push(std::move(op));
  }
  // The inode a path names now; 0 for none watched.
  std::uint64_t ino_of(const std::string& path) {
    std::lock_guard held(mutex_);
    auto it = names_.find(norm(path));
    return it == names_.end() ? 0 : it->second;
  }
  void sync_path(const std::string& path) { sync_file(ino_of(path)); }
  void sync_failed_path(const std::string& path) { sync_failed(ino_of(path)); }
  void rename(const std::string& from, const std::string& to) {
    std::lock_guard held(mutex_);
    const std::string f = norm(from), t = norm(to);
    if (!on_ || !mine(f)) return;
    auto it = names_.find(f);
    if (it == names_.end()) return;
    Op op = op_of(Op::Kind::rename);
    op.ino = it->second;
    op.dir = parent_of(f);
    op.name = leaf_of(f);
    op.to_name = leaf_of(t);
    names_[t] = it->second;
    names_.erase(f);
    ops_.push_back(std::move(op));
  }
  void unlink(const std::string& path) {
    std::lock_guard held(mutex_);
    const std::string p = norm(path);
    if (!on_ || !mine(p) || !names_.erase(p)) return;
    Op op = op_of(Op::Kind::unlink);
    op.dir = parent_of(p);
    op.name = leaf_of(p);
    ops_.push_back(std::move(op));
  }
  void sync_dir(const std::string& dir) {
    Op op = op_of(Op::Kind::sync_dir);
    op.dir = norm(dir);
    push(std::move(op));
  }
  void told(std::uint64_t file, const char* what, std::uint64_t offset) {
    Op op = op_of(Op::Kind::told);
    op.ino = file;
    op.data = what;
    op.offset = offset;
    push(std::move(op));
  }

 private:
  bool mine(const std::string& p) const {
    return on_ && p.size() > root_.size() && p.compare(0, root_.size(), root_) == 0 && p[root_.size()] == '/' &&
           !skipped(p);
  }
  // SQLite's shared-memory index is rebuilt from the log: no part of what a cut leaves.
  static bool skipped(const std::string& p) { return p.size() > 4 && p.compare(p.size() - 4, 4, "-shm") == 0; }
  void push(Op op) {
    std::lock_guard held(mutex_);
    if (on_) ops_.push_back(std::move(op));
  }

  std::mutex mutex_;
  bool on_ = false;
  std::string root_;
  std::vector<Op> ops_;
  std::map<std::string, std::uint64_t> names_;
  std::uint64_t next_ino_ = 0;
};

// What a cut just before ops[cut] may leave: what was flushed, plus the pending changes
// the kind picks (for a random subset, each with even odds).
inline Image build_image(const Base& base, const std::vector<Op>& ops, std::size_t cut, ImageKind kind,
                         std::uint32_t seed) {
  struct File {
    std::string durable;
    std::vector<const Op*> pending;
  };
  struct Dir {
    std::map<std::string, std::uint64_t> durable;
    std::vector<const Op*> pending;
  };
  std::map<std::uint64_t, File> files;
  std::map<std::string, Dir> dirs;
  for (const auto& d : base.dirs) dirs[d];
  for (const auto& [p, ino] : base.names) {
    dirs[parent_of(p)].durable[leaf_of(p)] = ino;
    files[ino].durable = base.content.at(ino);
  }
  auto apply_data = [](std::string& s, const Op& op) {
    if (op.kind == Op::Kind::truncate) {
      s.resize(op.offset);
      return;
    }
    if (s.size() < op.offset + op.data.size()) s.resize(op.offset + op.data.size());
    std::copy(op.data.begin(), op.data.end(), s.begin() + static_cast<std::ptrdiff_t>(op.offset));
  };
  auto apply_name = [](std::map<std::string, std::uint64_t>& e, const Op& op) {
    switch (op.kind) {
      case Op::Kind::create: e[op.name] = op.ino; break;
      case Op::Kind::unlink: e.erase(op.name); break;
      case Op::Kind::rename:
        e.erase(op.name);
        e[op.to_name] = op.ino;
        break;
      default: break;
    }
  };
  for (std::size_t i = 0; i < cut && i < ops.size(); ++i) {
    const Op& op = ops[i];
    switch (op.kind) {
      case Op::Kind::create:
      case Op::Kind::unlink:
      case Op::Kind::rename: dirs[op.dir].pending.push_back(&op); break;
      case Op::Kind::write:
      case Op::Kind::truncate: files[op.ino].pending.push_back(&op); break;
      case Op::Kind::sync_file: {
        auto& f = files[op.ino];
        for (const Op* p : f.pending) apply_data(f.durable, *p);
        f.pending.clear();
        break;
      }
      case Op::Kind::sync_dir: {
        auto& d = dirs[op.dir];
        for (const Op* p : d.pending) apply_name(d.durable, *p);
        d.pending.clear();
        break;
      }
      case Op::Kind::sync_failed: files[op.ino].pending.clear(); break;
      case Op::Kind::told: break;
    }
  }
  std::mt19937 rng(seed);
  auto take = [&](bool data) {
    switch (kind) {
      case ImageKind::flushed: return false;
      case ImageKind::everything: return true;
      case ImageKind::data_only: return data;
      case ImageKind::names_only: return !data;
      case ImageKind::random: return (rng() & 1u) != 0;
    }
    return false;
  };
  Image img;
  for (auto& [path, d] : dirs) {
    img.dirs.insert(path);
    auto entries = d.durable;
    for (const Op* p : d.pending)
      if (take(false)) apply_name(entries, *p);
    for (const auto& [name, ino] : entries) {
      auto& f = files[ino];
      std::string content = f.durable;
      for (const Op* p : f.pending)
        if (take(true)) apply_data(content, *p);
      img.files[path + "/" + name] = std::move(content);
    }
  }
  return img;
}

// Replaces everything under root with the image.
inline void write_image(const std::filesystem::path& root, const Image& img) {
  for (const auto& e : std::filesystem::directory_iterator(root)) std::filesystem::remove_all(e.path());
  for (const auto& d : img.dirs) std::filesystem::create_directories(d);
  for (const auto& [p, content] : img.files) std::ofstream(p, std::ios::binary) << content;
}

// The cut points: just before every flush and every message told, halfway between two
// of them, and after the last call.
inline std::vector<std::size_t> cut_points(const std::vector<Op>& ops) {
  std::vector<std::size_t> at;
  std::size_t last = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!ops[i].barrier()) continue;
    if (i > last + 1) at.push_back((last + i) / 2);
    at.push_back(i);
    last = i;
  }
  at.push_back(ops.size());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  return at;
}

// --- the recording layers ---

// An SQLite file system over the default one that records the files under the log's
// root; installed as the default, beneath state.db's own layer.
class RecordingVfs {
 public:
  static void install() {
    static std::once_flag once;
    std::call_once(once, [] {
      real() = ::sqlite3_vfs_find(nullptr);
      auto& v = vfs();
      v = *real();
      v.zName = "powercut-recording";
      v.szOsFile = static_cast<int>(sizeof(File)) + real()->szOsFile;
      v.xOpen = &open;
      v.pNext = nullptr;
      ::sqlite3_vfs_register(&v, 1);
      // state.db's group commit flushes its log through a handle of its own.
      store::LogBarrier::set_log_sync(&log_sync);
    });
  }
  // The group commit's log flush, recorded as it ended.
  static int log_sync(int fd) {
    if (fails_sync_of(path_of(fd))) {
      DiskLog::get().sync_failed_path(path_of(fd));
      errno = EIO;
      return -1;
    }
    const int rc = ::fdatasync(fd);
    if (rc != 0) {
      DiskLog::get().sync_failed_path(path_of(fd));
      return rc;
    }
    DiskLog::get().sync_path(path_of(fd));
    return 0;
  }
  // Whether the flush of the file at `path` is to fail (with EIO, its pages kept: only the
  // record drops them); none fails unless a test says so. Process-wide.
  using SyncFault = bool (*)(const std::string& path);
  static void set_sync_fault(SyncFault f) { sync_fault().store(f); }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    std::string path;         // the file's inode is looked up at each call: it may have been opened before recording
    std::string dir_to_sync;  // a log this run created: SQLite flushes its folder with its first flush
  };
  static std::uint64_t ino(sqlite3_file* f) { return DiskLog::get().ino_of(reinterpret_cast<File*>(f)->path); }
  static std::atomic<SyncFault>& sync_fault() {
    static std::atomic<SyncFault> f{nullptr};
    return f;
  }
  static bool fails_sync_of(const std::string& path) {
    const SyncFault f = sync_fault().load();
    return f && !path.empty() && f(path);
  }
  static std::string path_of(int fd) {
    char path[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const auto n = ::readlink(link.c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
  }
  static sqlite3_vfs*& real() {
    static sqlite3_vfs* r = nullptr;
    return r;
  }
  static sqlite3_vfs& vfs() {
    static sqlite3_vfs v{};
    return v;
  }
  static sqlite3_file* inner(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* me = reinterpret_cast<File*>(f);
    me->real = reinterpret_cast<sqlite3_file*>(me + 1);
    me->base.pMethods = nullptr;
    new (&me->path) std::string();
    new (&me->dir_to_sync) std::string();
    const bool existed = name && ::access(name, F_OK) == 0;
    const int rc = real()->xOpen(real(), name, me->real, flags, out_flags);
    if (rc != SQLITE_OK || !me->real->pMethods) return rc;
    if (name && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL))) {
      me->path = name;
      if (DiskLog::get().open(name, !existed) != 0 && !existed && (flags & SQLITE_OPEN_WAL))
        me->dir_to_sync = parent_of(name);
    }
    static const sqlite3_io_methods methods = [] {
      auto m = store::forwarding_io_methods<&inner>(&close, &sync);
      m.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        const int rc = inner(f)->pMethods->xWrite(inner(f), b, n, o);
        if (rc == SQLITE_OK)
          DiskLog::get().write(ino(f), static_cast<std::uint64_t>(o), b, static_cast<std::size_t>(n));
        return rc;
      };
      m.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
        const int rc = inner(f)->pMethods->xTruncate(inner(f), n);
        if (rc == SQLITE_OK) DiskLog::get().truncate(ino(f), static_cast<std::uint64_t>(n));
        return rc;
      };
      return m;
    }();
    me->base.pMethods = &methods;
    return SQLITE_OK;
  }
  static int close(sqlite3_file* f) {
    using std::string;
    reinterpret_cast<File*>(f)->path.~string();
    reinterpret_cast<File*>(f)->dir_to_sync.~string();
    return inner(f)->pMethods->xClose(inner(f));
  }
  static int sync(sqlite3_file* f, int flags) {
    auto* me = reinterpret_cast<File*>(f);
    const int rc = fails_sync_of(me->path) ? SQLITE_IOERR_FSYNC : inner(f)->pMethods->xSync(inner(f), flags);
    if (rc != SQLITE_OK) {
      DiskLog::get().sync_failed(ino(f));
      return rc;
    }
    DiskLog::get().sync_file(ino(f));
    if (!me->dir_to_sync.empty()) {
      DiskLog::get().sync_dir(me->dir_to_sync);
      me->dir_to_sync.clear();
    }
    return rc;
  }
};

class RecordingFile final : public tfs::HookFile {
 public:
  RecordingFile(std::unique_ptr<tfs::HookFile> inner, std::uint64_t ino) : inner_(std::move(inner)), ino_(ino) {}
  Result<std::size_t, IoError> read_at(std::uint64_t o, std::span<std::uint8_t> b) override { return inner_->read_at(o, b); }
  Result<std::size_t, IoError> write_all_at(std::uint64_t o, std::span<const std::uint8_t> b) override {
    auto w = inner_->write_all_at(o, b);
    if (w) DiskLog::get().write(ino_, o, b.data(), b.size());
    return w;
  }
  Result<std::uint64_t, IoError> len() override { return inner_->len(); }
  Result<void, IoError> set_len(std::uint64_t n) override {
    auto r = inner_->set_len(n);
    if (r) DiskLog::get().truncate(ino_, n);
    return r;
  }
  Result<void, IoError> sync() override {
    auto r = inner_->sync();
    if (r) DiskLog::get().sync_file(ino_);
    return r;
  }
  std::optional<std::int64_t> modified() override { return inner_->modified(); }
  std::unique_ptr<tfs::HookFile> duplicate() override {
    auto d = inner_->duplicate();
    if (!d) return nullptr;
    return std::make_unique<RecordingFile>(std::move(d), ino_);
  }

 private:
  std::unique_ptr<tfs::HookFile> inner_;
  std::uint64_t ino_;
};

// The transfer code's file operations, recorded.
class RecordingHook final : public tfs::ForwardingFileHook {
 public:
  RecordingHook() : ForwardingFileHook(tfs::os_file_hook()) {}
  Result<std::unique_ptr<tfs::HookFile>, IoError> create_new(const std::filesystem::path& p) override {
    auto f = inner_->create_new(p);
    if (!f) return f;
    return std::unique_ptr<tfs::HookFile>(std::make_unique<RecordingFile>(std::move(*f), DiskLog::get().open(p, true)));
  }
  Result<std::unique_ptr<tfs::HookFile>, IoError> open_read_write(const std::filesystem::path& p) override {
    auto f = inner_->open_read_write(p);
    if (!f) return f;
    return std::unique_ptr<tfs::HookFile>(std::make_unique<RecordingFile>(std::move(*f), DiskLog::get().open(p, false)));
  }
  Result<void, IoError> remove_file(const std::filesystem::path& p) override {
    auto r = inner_->remove_file(p);
    if (r) DiskLog::get().unlink(p);
    return r;
  }
  Result<void, IoError> sync_dir(const std::filesystem::path& p) override {
    auto r = inner_->sync_dir(p);
    if (r) DiskLog::get().sync_dir(p);
    return r;
  }
  tfs::PlaceOutcome place_final(const std::filesystem::path& s, const std::filesystem::path& d, tfs::PlaceMode m,
                                const tfs::CrashCallback& c) override {
    auto out = inner_->place_final(s, d, m, c);
    if (out.kind == tfs::PlaceOutcome::Kind::Placed) DiskLog::get().rename(s, d);
    return out;
  }
};

}  // namespace vantor::testing::powercut
