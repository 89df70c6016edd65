#pragma once
// What must reach the disk before a database's write-ahead log next does. A row that
// names a file must not outlive a power cut that takes the file's directory entry: the
// entry is flushed first. Every flush of the log goes through it (a commit at FULL, the
// flush a durable write owes, a checkpoint), so the directory flushes that fall due
// between two log flushes share one per directory, run just before the log's.
//
// Databases opened through store::Connection use a file system layer that runs the
// barrier of their file before each flush of its log; an in-memory database has none.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantor::store {

class LogBarrier {
 public:
  using Flush = std::function<int()>;  // 0 or an errno

  // Due before the next flush of the log. A key already due keeps its first flush: one
  // flush of a directory covers every change made to it before the flush starts.
  void require(const std::string& key, Flush flush);
  // Runs what is due, each once; 0, or the errno of the first that failed. A failure is
  // told to the log flush that met it, which fails, and stays due: every later flush of
  // the log fails until it succeeds, since the rows that log holds name what it covers.
  // What is required while this runs is due at the next run.
  int run();
  std::size_t due() const;

  // Flushes the log through a handle of its own, after running what is due: every
  // commit made before the call is then on disk. Needs no hold of the connection, so
  // the next commits go on meanwhile. 0 or an errno; 0 while no log is open.
  int flush_log();
  std::uint64_t log_flushes() const;  // by flush_log, since the start

  // How flush_log flushes a log's handle: fdatasync unless a test watches or fails it.
  // 0, or -1 with errno set. Process-wide.
  using LogSync = int (*)(int fd);
  static void set_log_sync(LogSync sync);

  // The file system layer's handles of the open log (one per connection that has it open).
  void attach_log(int fd);
  void detach_log(int fd);

 private:
  mutable std::mutex mutex_;
  std::mutex running_;  // one run at a time, so a flush never overtakes a running one
  std::map<std::string, Flush> due_;
  mutable std::mutex log_mutex_;  // the handles, held across their flush so none closes under it
  std::vector<int> log_fds_;
  std::uint64_t log_flushes_ = 0;
};

// Group commit: a batch of jobs commits without waiting for the log's flush, and its
// outcome is handed on once a flush that started after that commit has ended. Commits
// made while a flush runs share the next one. Outcomes are handed on in the order given,
// so none that rests on a row overtakes the flush that row waits for.
class GroupFlush {
 public:
  // How long a flush may wait for an expected commit: the last flush's length, kept
  // within these bounds (a first flush has no length yet, and a stalled disk must not
  // stall what is ready).
  struct WaitBounds {
    std::chrono::steady_clock::duration least = std::chrono::microseconds(500);
    std::chrono::steady_clock::duration most = std::chrono::milliseconds(20);
  };
  explicit GroupFlush(std::shared_ptr<LogBarrier> barrier);
  GroupFlush(std::shared_ptr<LogBarrier> barrier, WaitBounds bounds);
  ~GroupFlush();
  GroupFlush(const GroupFlush&) = delete;
  GroupFlush& operator=(const GroupFlush&) = delete;

  using Then = std::function<void(int err)>;
  // `then` runs on the flusher's own thread: when `durable`, after a flush of the log
  // that started after this call (err its errno, or 0); otherwise once everything given
  // before it has run (err 0).
  void after(bool durable, Then then);
  // Something given is still to run: an outcome handed on now would overtake it.
  bool pending() const;

  // A durable commit on its way (a received file being placed). While one is, a flush
  // about to start waits for it, but no longer than the last flush took: the two then
  // share one flush, and the wait costs no more than the flush it saves. Let go of the
  // hold once that commit has been given (see keep_until_given), or once it will not come.
  std::shared_ptr<void> expect();
  // For a job inside a batch: `hold` goes once the batch's commit has been given to the
  // group (GivingScope), at once when no batch runs on this thread. Letting go before
  // that would start the flush the commit was waited for without it.
  static void keep_until_given(std::shared_ptr<void> hold);
  // Kept by the runner of a batch on its thread, from before its jobs run until after
  // it has given the batch: the holds its jobs kept go with it.
  class GivingScope {
   public:
    GivingScope();
    ~GivingScope();
    GivingScope(const GivingScope&) = delete;
    GivingScope& operator=(const GivingScope&) = delete;

   private:
    friend class GroupFlush;
    std::vector<std::shared_ptr<void>> kept_;
    GivingScope* outer_;
  };

 private:
  struct State;
  struct Expected;
  static void loop(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive this
};

// The barrier of the database file SQLite knows by `db_file` (sqlite3_db_filename);
// one per file while anything holds it.
std::shared_ptr<LogBarrier> log_barrier_for(const std::string& db_file);

// Name of the file system layer that runs the barriers; registered on first use.
const char* ordered_vfs_name();

}  // namespace vantor::store
