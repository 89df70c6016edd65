#include "store/log_barrier.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "store/forwarding_vfs.hpp"

namespace vantor::store {

void LogBarrier::require(const std::string& key, Flush flush) {
  std::lock_guard held(mutex_);
  due_.try_emplace(key, std::move(flush));
}

int LogBarrier::run() {
  std::lock_guard one(running_);
  std::map<std::string, Flush> now;
  {
    std::lock_guard held(mutex_);
    now.swap(due_);
  }
  int first = 0;
  for (auto& [key, flush] : now) {
    const int err = flush();
    if (err == 0) continue;
    if (first == 0) first = err;
    // Still owed: no later flush of the log may pass for it.
    std::lock_guard held(mutex_);
    due_.try_emplace(key, std::move(flush));
  }
  return first;
}

std::size_t LogBarrier::due() const {
  std::lock_guard held(mutex_);
  return due_.size();
}

namespace {
std::atomic<LogBarrier::LogSync>& log_sync() {
  static std::atomic<LogBarrier::LogSync> s{&::fdatasync};
  return s;
}
}  // namespace

void LogBarrier::set_log_sync(LogSync sync) { log_sync().store(sync ? sync : &::fdatasync); }

int LogBarrier::flush_log() {
  if (const int err = run(); err != 0) return err;
  std::lock_guard held(log_mutex_);
  if (log_fds_.empty()) return 0;
  ++log_flushes_;
  // A handle that could not be had is not a flush.
  auto it = std::find_if(log_fds_.begin(), log_fds_.end(), [](int fd) { return fd >= 0; });
  if (it == log_fds_.end()) return EBADF;
  return log_sync().load()(*it) == 0 ? 0 : errno;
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
// opened; the log's flush runs the barrier of its database first.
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
  if (me->barrier && *me->barrier && (*me->barrier)->run() != 0) return SQLITE_IOERR_FSYNC;
  return inner(f)->pMethods->xSync(inner(f), flags);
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
