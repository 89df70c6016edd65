#pragma once
// The flushes of a database's write-ahead log, and what a failed one leaves. On Linux a
// failed fsync may mark the pages it could not write clean: they are never written, and
// the next flush succeeds without them. The log then has a hole, SQLite's checksum chain
// ends there at the next open, and every commit after it is gone at a power cut however
// many later flushes "succeeded". So after a failed flush the log counts as lost: every
// later flush of it is refused until a checkpoint that truncates it, and the flushes of
// the database file and the emptied log after it, have succeeded (recover_log). The
// attempts are spaced by a growing back-off while the failure lasts.
//
// Databases opened through store::Connection use a file system layer that refuses the
// log's flushes while it is lost and notes a flush that fails; an in-memory database has
// none.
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

struct sqlite3;

namespace vantor::store {

// The first wait before a lost log is tried again, the longest, and the share of each
// wait that is random, so that a disk that fails for good costs a try every few seconds.
constexpr std::chrono::milliseconds LOG_RECOVERY_FIRST_WAIT{250};
constexpr std::chrono::milliseconds LOG_RECOVERY_LONGEST_WAIT{4000};
constexpr double LOG_RECOVERY_JITTER = 0.2;

class LogBarrier {
 public:
  using Clock = std::chrono::steady_clock;

  // Flushes the log through a handle of its own: every commit made before the call is
  // then on disk. Needs no hold of the connection, so the next commits go on meanwhile.
  // 0 or an errno; 0 while no log is open; the failure's errno while the log is lost.
  int flush_log();
  std::uint64_t log_flushes() const;  // by flush_log, since the start

  // How flush_log flushes a log's handle: fdatasync unless a test watches or fails it.
  // 0, or -1 with errno set. Process-wide.
  using LogSync = int (*)(int fd);
  static void set_log_sync(LogSync sync);

  // The file system layer's handles of the open log (one per connection that has it open).
  void attach_log(int fd);
  void detach_log(int fd);

  // A flush of the log failed (errno `err`): what it was to write may never reach the disk.
  void note_failed_flush(int err);
  // Since a failed flush, no recovery has succeeded: nothing committed may be promised.
  bool lost() const;
  // Whether a flush of the log through SQLite's own handle is refused now: while lost,
  // except on the thread that is recovering it.
  bool refuses_sync() const;
  // Whether the back-off lets a recovery be tried at `now`.
  bool recovery_due(Clock::time_point now) const;
  std::uint64_t recovery_attempts() const;  // since the start

 private:
  friend int recover_log(sqlite3* db, LogBarrier& barrier, Clock::time_point now);
  mutable std::mutex log_mutex_;  // the handles, held across their flush so none closes under it
  std::vector<int> log_fds_;
  std::uint64_t log_flushes_ = 0;

  mutable std::mutex state_mutex_;  // guards what follows
  bool lost_ = false;
  int lost_errno_ = 0;
  std::uint64_t failures_ = 0;  // failed flushes since the start
  std::thread::id recovering_{};
  Clock::time_point next_try_{};
  Clock::duration wait_{};
  std::uint64_t attempts_ = 0;
};

// Brings back a lost log on the connection `db`, which must hold no transaction: a
// checkpoint that copies the whole log into the database and truncates it, then a flush
// of the database file and of the emptied log. Another connection's open transaction
// makes the checkpoint fail (SQLITE_BUSY) until it ends.
// The checkpoint reads the log back through the page cache, which keeps the pages a
// failed flush marked clean unless memory ran short meanwhile. 0 when the log is no
// longer lost (or was not), else the errno or SQLite code of the step that failed; the
// next try is then `now` plus the back-off.
int recover_log(sqlite3* db, LogBarrier& barrier, LogBarrier::Clock::time_point now);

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

// The log of the database file SQLite knows by `db_file` (sqlite3_db_filename); one per
// file while anything holds it.
std::shared_ptr<LogBarrier> log_barrier_for(const std::string& db_file);

// Name of the file system layer that watches the logs' flushes; registered on first use.
const char* ordered_vfs_name();

}  // namespace vantor::store
