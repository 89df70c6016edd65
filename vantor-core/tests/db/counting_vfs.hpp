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
    static const sqlite3_io_methods methods = make_methods();
    me->base.pMethods = &methods;
    return SQLITE_OK;
  }

  static sqlite3_io_methods make_methods() {
    sqlite3_io_methods m{};
    m.iVersion = 3;
    m.xClose = [](sqlite3_file* f) {
      auto* r = inner(f);
      return r->pMethods->xClose(r);
    };
    m.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return inner(f)->pMethods->xRead(inner(f), b, n, o); };
    m.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return inner(f)->pMethods->xWrite(inner(f), b, n, o);
    };
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return inner(f)->pMethods->xTruncate(inner(f), n); };
    m.xSync = [](sqlite3_file* f, int flags) {
      auto* me = reinterpret_cast<File*>(f);
      if (me->counted) ++(me->is_log ? log_flushes_() : db_flushes_());
      return inner(f)->pMethods->xSync(inner(f), flags);
    };
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return inner(f)->pMethods->xFileSize(inner(f), n); };
    m.xLock = [](sqlite3_file* f, int l) { return inner(f)->pMethods->xLock(inner(f), l); };
    m.xUnlock = [](sqlite3_file* f, int l) { return inner(f)->pMethods->xUnlock(inner(f), l); };
    m.xCheckReservedLock = [](sqlite3_file* f, int* r) { return inner(f)->pMethods->xCheckReservedLock(inner(f), r); };
    m.xFileControl = [](sqlite3_file* f, int op, void* a) { return inner(f)->pMethods->xFileControl(inner(f), op, a); };
    m.xSectorSize = [](sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); };
    m.xShmMap = [](sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
      return inner(f)->pMethods->xShmMap(inner(f), pg, sz, ext, p);
    };
    m.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return inner(f)->pMethods->xShmLock(inner(f), o, n, fl); };
    m.xShmBarrier = [](sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); };
    m.xShmUnmap = [](sqlite3_file* f, int d) { return inner(f)->pMethods->xShmUnmap(inner(f), d); };
    m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
      *p = nullptr;  // no mapped pages: reads go through xRead
      (void)f, (void)o, (void)n;
      return SQLITE_OK;
    };
    m.xUnfetch = [](sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; };
    return m;
  }
};

}  // namespace vantor::testing
