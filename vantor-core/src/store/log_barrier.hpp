#pragma once
// What must reach the disk before a database's write-ahead log next does. A row that
// names a file must not outlive a power cut that takes the file's directory entry: the
// entry is flushed first. Every flush of the log goes through it (a commit at FULL, the
// flush a durable write owes, a checkpoint), so the directory flushes that fall due
// between two log flushes share one per directory, run just before the log's.
//
// Databases opened through store::Connection use a file system layer that runs the
// barrier of their file before each flush of its log; an in-memory database has none.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vantor::store {

class LogBarrier {
 public:
  using Flush = std::function<int()>;  // 0 or an errno

  // Due before the next flush of the log. A key already due keeps its first flush: one
  // flush of a directory covers every change made to it before the flush starts.
  void require(const std::string& key, Flush flush);
  // Runs what is due, each once; 0, or the errno of the first that failed. A failure is
  // told to the log flush that met it, which fails, and is not kept: a folder that
  // cannot be flushed must not stop every later commit. What is required while this
  // runs is due at the next run.
  int run();
  std::size_t due() const;

 private:
  mutable std::mutex mutex_;
  std::mutex running_;  // one run at a time, so a flush never overtakes a running one
  std::map<std::string, Flush> due_;
};

// The barrier of the database file SQLite knows by `db_file` (sqlite3_db_filename);
// one per file while anything holds it.
std::shared_ptr<LogBarrier> log_barrier_for(const std::string& db_file);

// Name of the file system layer that runs the barriers; registered on first use.
const char* ordered_vfs_name();

}  // namespace vantor::store
