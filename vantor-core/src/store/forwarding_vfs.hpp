#pragma once
// The io methods of an SQLite file that wraps another one and passes it every call but
// its own close and flush: for file system layers over the default one.
#include <sqlite3.h>

namespace vantor::store {

// Inner(f) finds the wrapped file. No mapped pages: reads go through xRead.
template <sqlite3_file* (*Inner)(sqlite3_file*)>
sqlite3_io_methods forwarding_io_methods(int (*close)(sqlite3_file*), int (*sync)(sqlite3_file*, int)) {
  sqlite3_io_methods m{};
  m.iVersion = 3;
  m.xClose = close;
  m.xSync = sync;
  m.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return Inner(f)->pMethods->xRead(Inner(f), b, n, o); };
  m.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    return Inner(f)->pMethods->xWrite(Inner(f), b, n, o);
  };
  m.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return Inner(f)->pMethods->xTruncate(Inner(f), n); };
  m.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return Inner(f)->pMethods->xFileSize(Inner(f), n); };
  m.xLock = [](sqlite3_file* f, int l) { return Inner(f)->pMethods->xLock(Inner(f), l); };
  m.xUnlock = [](sqlite3_file* f, int l) { return Inner(f)->pMethods->xUnlock(Inner(f), l); };
  m.xCheckReservedLock = [](sqlite3_file* f, int* r) { return Inner(f)->pMethods->xCheckReservedLock(Inner(f), r); };
  m.xFileControl = [](sqlite3_file* f, int op, void* a) { return Inner(f)->pMethods->xFileControl(Inner(f), op, a); };
  m.xSectorSize = [](sqlite3_file* f) { return Inner(f)->pMethods->xSectorSize(Inner(f)); };
  m.xDeviceCharacteristics = [](sqlite3_file* f) { return Inner(f)->pMethods->xDeviceCharacteristics(Inner(f)); };
  m.xShmMap = [](sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
    return Inner(f)->pMethods->xShmMap(Inner(f), pg, sz, ext, p);
  };
  m.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return Inner(f)->pMethods->xShmLock(Inner(f), o, n, fl); };
  m.xShmBarrier = [](sqlite3_file* f) { Inner(f)->pMethods->xShmBarrier(Inner(f)); };
  m.xShmUnmap = [](sqlite3_file* f, int d) { return Inner(f)->pMethods->xShmUnmap(Inner(f), d); };
  m.xFetch = [](sqlite3_file*, sqlite3_int64, int, void** p) {
    *p = nullptr;
    return SQLITE_OK;
  };
  m.xUnfetch = [](sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; };
  return m;
}

}  // namespace vantor::store
