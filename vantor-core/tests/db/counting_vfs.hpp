#pragma once
// An SQLite file system over the default one that counts the flushes SQLite asks of
// the files under one directory: the log (state.db-wal) and the database itself. A
// kill -9 keeps the page cache, so only a count of the flushes shows which commits
// would survive a power cut.
//
//   CountingVfs::install();                 // default VFS from here on, for every open
//   CountingVfs::watch(dir);                // count only files under dir
//   auto before = CountingVfs::log_flushes();
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "store/forwarding_vfs.hpp"

namespace vantor::testing {

class CountingVfs {
 public:
  static void install() {
    static std::once_flag once;
    std::call_once(once, [] {
      real() = ::sqlite3_vfs_find(nullptr);
      auto& v = vfs();
      v = *real();
      v.zName = "counting";
      v.szOsFile = static_cast<int>(sizeof(File)) + real()->szOsFile;
      v.xOpen = &open;
      v.pNext = nullptr;
      ::sqlite3_vfs_register(&v, 1);
    });
  }
  static void watch(const std::filesystem::path& dir) {
    std::lock_guard held(mutex());
    prefix() = dir.string();
  }
  static void reset() {
    log_flushes_() = 0;
    db_flushes_() = 0;
  }
  static long log_flushes() { return log_flushes_().load(); }
  static long db_flushes() { return db_flushes_().load(); }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool counted;
    bool is_log;
  };

  static sqlite3_vfs*& real() {
    static sqlite3_vfs* r = nullptr;
    return r;
  }
  static sqlite3_vfs& vfs() {
    static sqlite3_vfs v{};
    return v;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::string& prefix() {
    static std::string p;
    return p;
  }
  static std::atomic<long>& log_flushes_() {
    static std::atomic<long> n{0};
    return n;
  }
  static std::atomic<long>& db_flushes_() {
    static std::atomic<long> n{0};
    return n;
  }
  static sqlite3_file* inner(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* me = reinterpret_cast<File*>(f);
    me->real = reinterpret_cast<sqlite3_file*>(me + 1);
    me->base.pMethods = nullptr;
    const int rc = real()->xOpen(real(), name, me->real, flags, out_flags);
    if (rc != SQLITE_OK || !me->real->pMethods) return rc;
    {
      std::lock_guard held(mutex());
      me->counted = name && !prefix().empty() && std::strncmp(name, prefix().c_str(), prefix().size()) == 0;
    }
    me->is_log = (flags & SQLITE_OPEN_WAL) != 0;
    static const sqlite3_io_methods methods = store::forwarding_io_methods<&inner>(&close, &sync);
    me->base.pMethods = &methods;
    return SQLITE_OK;
  }

  static int close(sqlite3_file* f) {
    auto* r = inner(f);
    return r->pMethods->xClose(r);
  }
  static int sync(sqlite3_file* f, int flags) {
    auto* me = reinterpret_cast<File*>(f);
    if (me->counted) ++(me->is_log ? log_flushes_() : db_flushes_());
    return inner(f)->pMethods->xSync(inner(f), flags);
  }
};

}  // namespace vantor::testing
