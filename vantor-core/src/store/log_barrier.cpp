#include "store/log_barrier.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <random>

#include "store/forwarding_vfs.hpp"
#include "util/log.hpp"

namespace vantor::store {

namespace {
constexpr std::string_view LOG = "vantor_core::store::log_barrier";
}

namespace {
std::atomic<LogBarrier::LogSync>& log_sync() {
  static std::atomic<LogBarrier::LogSync> s{&::fdatasync};
  return s;
}
}  // namespace

void LogBarrier::set_log_sync(LogSync sync) { log_sync().store(sync ? sync : &::fdatasync); }

int LogBarrier::flush_log() {
  {
    std::lock_guard held(state_mutex_);
    // A flush now would "succeed" without the pages the failed one dropped.
    if (lost_) return lost_errno_;
  }
  int err = 0;
  {
    std::lock_guard held(log_mutex_);
    if (log_fds_.empty()) return 0;
    ++log_flushes_;
    // A handle that could not be had is not a flush.
    auto it = std::find_if(log_fds_.begin(), log_fds_.end(), [](int fd) { return fd >= 0; });
    if (it == log_fds_.end()) return EBADF;
    err = log_sync().load()(*it) == 0 ? 0 : errno;
  }
  if (err != 0) note_failed_flush(err);
  return err;
}

void LogBarrier::note_failed_flush(int err) {
  std::lock_guard held(state_mutex_);
  if (!lost_) {
    log::warn(LOG, "state.db's log could not be flushed; nothing is promised until it is checkpointed",
              {{"error", std::strerror(err != 0 ? err : EIO)}});
    lost_ = true;
    lost_errno_ = err != 0 ? err : EIO;
    next_try_ = Clock::time_point{};  // the first recovery may be tried at once
    wait_ = Clock::duration{};
  }
  ++failures_;
}

bool LogBarrier::lost() const {
  std::lock_guard held(state_mutex_);
  return lost_;
}

bool LogBarrier::refuses_sync() const {
  std::lock_guard held(state_mutex_);
  return lost_ && recovering_ != std::this_thread::get_id();
}

bool LogBarrier::recovery_due(Clock::time_point now) const {
  std::lock_guard held(state_mutex_);
  return lost_ && recovering_ == std::thread::id{} && now >= next_try_;
}

std::uint64_t LogBarrier::recovery_attempts() const {
  std::lock_guard held(state_mutex_);
  return attempts_;
}

namespace {

std::chrono::steady_clock::duration jittered(std::chrono::steady_clock::duration d) {
  static std::mutex m;
  static std::minstd_rand rng(static_cast<std::uint32_t>(std::random_device{}()));
  std::lock_guard held(m);
  std::uniform_real_distribution<double> share(1.0 - LOG_RECOVERY_JITTER, 1.0 + LOG_RECOVERY_JITTER);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d * share(rng));
}

// One flush of the file SQLite keeps the main database (or its log) in.
int sync_of(sqlite3* db, int op) {
  sqlite3_file* f = nullptr;
  if (const int rc = ::sqlite3_file_control(db, "main", op, &f); rc != SQLITE_OK) return rc;
  if (!f || !f->pMethods) return SQLITE_OK;
  return f->pMethods->xSync(f, SQLITE_SYNC_FULL);
}

}  // namespace

int recover_log(sqlite3* db, LogBarrier& b, LogBarrier::Clock::time_point now) {
  std::uint64_t failures = 0;
  {
    std::lock_guard held(b.state_mutex_);
    if (!b.lost_) return 0;
    failures = b.failures_;
    b.recovering_ = std::this_thread::get_id();
    ++b.attempts_;
  }
  int logged = 0, checkpointed = 0;
  // A read first: a connection that has read nothing yet has not opened the log, and
  // its checkpoint would do nothing.
  int rc = ::sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = ::sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, &logged, &checkpointed);
  if (rc == SQLITE_OK && logged < 0) rc = SQLITE_ERROR;  // not a log this can vouch for
  // The log holds nothing now; its truncation and the copied pages must be on disk
  // before the next commit may write into a log that a cut could bring back whole.
  if (rc == SQLITE_OK) rc = sync_of(db, SQLITE_FCNTL_FILE_POINTER);
  if (rc == SQLITE_OK) rc = sync_of(db, SQLITE_FCNTL_JOURNAL_POINTER);
  std::lock_guard held(b.state_mutex_);
  b.recovering_ = std::thread::id{};
  // A flush that failed meanwhile (the checkpoint's own) keeps the log lost.
  if (rc == SQLITE_OK && b.failures_ == failures) {
    b.lost_ = false;
    b.lost_errno_ = 0;
    log::info(LOG, "state.db's log was checkpointed after a failed flush", {{"attempts", std::to_string(b.attempts_)}});
    return 0;
  }
  b.wait_ = b.wait_ == LogBarrier::Clock::duration{}
                ? LogBarrier::Clock::duration(LOG_RECOVERY_FIRST_WAIT)
                : std::min<LogBarrier::Clock::duration>(b.wait_ * 2, LOG_RECOVERY_LONGEST_WAIT);
  b.next_try_ = now + jittered(b.wait_);
  return rc != SQLITE_OK ? rc : b.lost_errno_;
}

std::uint64_t LogBarrier::log_flushes() const {
  std::lock_guard held(log_mutex_);
  return log_flushes_;
}

void LogBarrier::attach_log(int fd) {
  std::lock_guard held(log_mutex_);
  log_fds_.push_back(fd);
}

void LogBarrier::detach_log(int fd) {
  std::lock_guard held(log_mutex_);
  auto it = std::find(log_fds_.begin(), log_fds_.end(), fd);
  if (it != log_fds_.end()) log_fds_.erase(it);
  if (fd >= 0) ::close(fd);
}

struct GroupFlush::State {
  State(std::shared_ptr<LogBarrier> b, WaitBounds w) : barrier(std::move(b)), bounds(w) {}
  struct Entry {
    bool durable;
    Then then;
  };
  std::shared_ptr<LogBarrier> barrier;
  const WaitBounds bounds;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Entry> queue;
  std::size_t running = 0;  // taken from the queue, not yet run
  std::size_t expected = 0;  // durable commits on their way (expect)
  std::chrono::steady_clock::duration last_flush{};
  bool stopping = false;
  std::thread thread;  // started with the first entry
};

GroupFlush::GroupFlush(std::shared_ptr<LogBarrier> barrier) : GroupFlush(std::move(barrier), WaitBounds{}) {}

GroupFlush::GroupFlush(std::shared_ptr<LogBarrier> barrier, WaitBounds bounds)
    : state_(std::make_shared<State>(std::move(barrier), bounds)) {}

GroupFlush::~GroupFlush() {
  std::thread t;
  {
    std::lock_guard held(state_->mutex);
    state_->stopping = true;
    t = std::move(state_->thread);
  }
  state_->wake.notify_all();
  if (!t.joinable()) return;
  // The last owner may go inside an outcome the thread runs: it ends by itself then.
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

void GroupFlush::after(bool durable, Then then) {
  {
    std::lock_guard held(state_->mutex);
    state_->queue.push_back(State::Entry{durable, std::move(then)});
    if (!state_->thread.joinable() && !state_->stopping)
      state_->thread = std::thread([s = state_] { loop(s); });
  }
  state_->wake.notify_all();
}

bool GroupFlush::pending() const {
  std::lock_guard held(state_->mutex);
  return !state_->queue.empty() || state_->running != 0;
}

void GroupFlush::loop(const std::shared_ptr<State>& s) {
  std::unique_lock held(s->mutex);
  for (;;) {
    s->wake.wait(held, [&] { return s->stopping || !s->queue.empty(); });
    if (s->queue.empty()) return;  // stopping, and everything given has run
    const auto durable = [](const State::Entry& e) { return e.durable; };
    if (s->expected != 0 && !s->stopping && std::any_of(s->queue.begin(), s->queue.end(), durable)) {
      const auto wait = std::clamp(s->last_flush, s->bounds.least, s->bounds.most);
      s->wake.wait_for(held, wait, [&] { return s->stopping || s->expected == 0; });
    }
    // Everything given so far was committed before this flush starts.
    std::deque<State::Entry> now;
    now.swap(s->queue);
    s->running = now.size();
    const bool flush = std::any_of(now.begin(), now.end(), durable);
    held.unlock();
    const auto started = std::chrono::steady_clock::now();
    const int err = flush && s->barrier ? s->barrier->flush_log() : 0;
    const auto took = std::chrono::steady_clock::now() - started;
    for (auto& e : now) {
      e.then(e.durable ? err : 0);
      e.then = nullptr;  // what it holds goes before the next is told
    }
    held.lock();
    s->running = 0;
    if (flush) s->last_flush = took;
  }
}

struct GroupFlush::Expected {
  explicit Expected(std::shared_ptr<State> st) : s(std::move(st)) {
    std::lock_guard held(s->mutex);
    ++s->expected;
  }
  ~Expected() {
    {
      std::lock_guard held(s->mutex);
      --s->expected;
    }
    s->wake.notify_all();
  }
  Expected(const Expected&) = delete;
  Expected& operator=(const Expected&) = delete;
  std::shared_ptr<State> s;
};

std::shared_ptr<void> GroupFlush::expect() { return std::make_shared<Expected>(state_); }

namespace {
thread_local GroupFlush::GivingScope* giving_scope = nullptr;
}

GroupFlush::GivingScope::GivingScope() : outer_(giving_scope) { giving_scope = this; }
GroupFlush::GivingScope::~GivingScope() { giving_scope = outer_; }

void GroupFlush::keep_until_given(std::shared_ptr<void> hold) {
  if (hold && giving_scope) giving_scope->kept_.push_back(std::move(hold));
}

namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::weak_ptr<LogBarrier>>& registry() {
  static std::map<std::string, std::weak_ptr<LogBarrier>> r;
  return r;
}

// The file system layer: every call goes to the default one as it is when the file is
// opened; the log's flush is refused while the log is lost, and a failed one is noted.
struct File {
  sqlite3_file base;
  sqlite3_file* inner;
  std::shared_ptr<LogBarrier>* barrier;  // the log's only
  int own_fd;                            // the log's: a handle the barrier flushes it through
};

sqlite3_file* inner(sqlite3_file* f) { return reinterpret_cast<File*>(f)->inner; }

sqlite3_vfs& ordered_vfs() {
  static sqlite3_vfs v{};
  return v;
}

sqlite3_vfs* underlying() {
  sqlite3_vfs* d = ::sqlite3_vfs_find(nullptr);
  return d == &ordered_vfs() ? nullptr : d;
}

int close_file(sqlite3_file* f) {
  auto* me = reinterpret_cast<File*>(f);
  int rc = SQLITE_OK;
  if (me->inner) {
    if (me->inner->pMethods) rc = me->inner->pMethods->xClose(me->inner);
    ::sqlite3_free(me->inner);
    me->inner = nullptr;
  }
  if (me->barrier && *me->barrier) (*me->barrier)->detach_log(me->own_fd);
  me->own_fd = -1;
  delete me->barrier;
  me->barrier = nullptr;
  return rc;
}

int sync_file(sqlite3_file* f, int flags) {
  auto* me = reinterpret_cast<File*>(f);
  LogBarrier* log = me->barrier ? me->barrier->get() : nullptr;
  if (log && log->refuses_sync()) return SQLITE_IOERR_FSYNC;
  const int rc = inner(f)->pMethods->xSync(inner(f), flags);
  if (rc != SQLITE_OK && log) log->note_failed_flush(EIO);
  return rc;
}

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* me = reinterpret_cast<File*>(f);
  me->base.pMethods = nullptr;
  me->inner = nullptr;
  me->barrier = nullptr;
  me->own_fd = -1;
  sqlite3_vfs* real = underlying();
  if (!real) return SQLITE_CANTOPEN;
  me->inner = static_cast<sqlite3_file*>(::sqlite3_malloc(real->szOsFile));
  if (!me->inner) return SQLITE_NOMEM;
  std::memset(me->inner, 0, static_cast<std::size_t>(real->szOsFile));
  const int rc = real->xOpen(real, name, me->inner, flags, out_flags);
  if (rc != SQLITE_OK || !me->inner->pMethods) {
    if (me->inner->pMethods) me->inner->pMethods->xClose(me->inner);
    ::sqlite3_free(me->inner);
    me->inner = nullptr;
    return rc == SQLITE_OK ? SQLITE_CANTOPEN : rc;
  }
  if ((flags & SQLITE_OPEN_WAL) && name) {
    const char* db = ::sqlite3_filename_database(name);
    if (db && *db) me->barrier = new (std::nothrow) std::shared_ptr<LogBarrier>(log_barrier_for(db));
    // The same file as SQLite's handle, which is open until this one closes.
    if (me->barrier) {
      me->own_fd = ::open(name, O_RDWR | O_CLOEXEC);
      (*me->barrier)->attach_log(me->own_fd);
    }
  }
  static const sqlite3_io_methods methods = forwarding_io_methods<&inner>(&close_file, &sync_file);
  me->base.pMethods = &methods;
  return SQLITE_OK;
}

}  // namespace

std::shared_ptr<LogBarrier> log_barrier_for(const std::string& db_file) {
  std::lock_guard held(registry_mutex());
  auto& r = registry();
  for (auto it = r.begin(); it != r.end();) it = it->second.expired() ? r.erase(it) : std::next(it);
  auto& slot = r[db_file];
  auto b = slot.lock();
  if (!b) {
    b = std::make_shared<LogBarrier>();
    slot = b;
  }
  return b;
}

const char* ordered_vfs_name() {
  static const char* const name = [] {
    sqlite3_vfs* real = ::sqlite3_vfs_find(nullptr);
    auto& v = ordered_vfs();
    v = *real;
    v.zName = "vantor-ordered";
    v.szOsFile = static_cast<int>(sizeof(File));
    v.xOpen = &open_file;
    v.pNext = nullptr;
    ::sqlite3_vfs_register(&v, 0);
    return v.zName;
  }();
  return name;
}

}  // namespace vantor::store
