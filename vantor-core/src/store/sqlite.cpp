/*
 * Wraps a SQLite handle, its prepared statements and its transactions, turning result codes into
 * StateError values. A Statement from cached() leaves the connection's cache while in use and
 * comes back through its destructor; one from prepare() is finalized instead. Failures met while
 * preparing, stepping or running a batch are passed to the damage record, and once that has
 * tripped each further step is refused. With relaxed commits, a write that must be durable records
 * an owed flush, which is paid after the outermost commit. Statements hold a plain pointer to
 * their Connection, so it must outlive them.
 */
#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <limits>

#include "state/damage.hpp"
#include "store/log_barrier.hpp"
#include "util/unicode.hpp"

namespace vantor::store {

using state::DbError;
using state::StateError;

// Starts from rc and takes the handle's code if the low byte agrees. For rc 5 and a handle code of
// 261, 261 & 0xff is 5, so 261 and its message are used; a handle code of 1555 has low byte 19 and
// is ignored. The message is copied because later calls on the handle can overwrite it.
StateError sqlite_error(sqlite3* db, int rc) {
  DbError e;
  e.kind = DbError::Kind::sqlite;
  e.extended_code = rc;
  if (db) {
    // The handle's own message belongs to this failure only when its code is the same.
    const int ext = ::sqlite3_extended_errcode(db);
    if ((ext & 0xff) == (rc & 0xff)) {
      e.extended_code = ext;
      if (const char* m = ::sqlite3_errmsg(db)) e.message = m;
    }
  }
  return StateError::database(std::move(e));
}

StateError sqlite_error_code(int rc) { return sqlite_error(nullptr, rc); }

StateError invalid_type(std::string_view what) {
  return StateError::database(DbError{DbError::Kind::invalid_type, 0, std::string(what)});
}
StateError conversion_failure(std::string_view what) {
  return StateError::database(DbError{DbError::Kind::conversion, 0, std::string(what)});
}
StateError no_row() { return StateError::database(DbError{DbError::Kind::no_row, 0, {}}); }

// ---- Statement ----

Statement::Statement(Connection* owner, sqlite3_stmt* st, std::string cache_key, Connection* conn)
    : owner_(owner), conn_(conn), st_(st), cache_key_(std::move(cache_key)) {}

// Clearing st_ in the source makes its destructor do nothing, so the statement is given back or
// finalized once.
Statement::Statement(Statement&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), conn_(o.conn_), st_(std::exchange(o.st_, nullptr)),
      cache_key_(std::move(o.cache_key_)) {}

// owner_ is set only for statements from cached(); the others belong to this object alone and are
// finalized.
Statement::~Statement() {
  if (!st_) return;
  if (owner_) {
    owner_->give_back(std::move(cache_key_), st_);
  } else {
    ::sqlite3_finalize(st_);
  }
}

namespace {
DbResult<void> bind_rc(sqlite3_stmt* st, int rc) {
  if (rc == SQLITE_OK) return {};
  return unexpected(sqlite_error(::sqlite3_db_handle(st), rc));
}
}  // namespace

DbResult<void> Statement::bind(int index, std::int64_t v) {
  return bind_rc(st_, ::sqlite3_bind_int64(st_, index, v));
}
DbResult<void> Statement::bind(int index, std::string_view text) {
  // A null pointer would bind NULL; an empty name must stay an empty TEXT.
  const char* p = text.data() ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away right after
  // the bind.
  return bind_rc(st_, ::sqlite3_bind_text64(st_, index, p, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
DbResult<void> Statement::bind(int index, ByteView blob) {
  // A null pointer would bind NULL; an empty BLOB must stay a BLOB.
  static const std::uint8_t empty = 0;
  const void* p = blob.empty() ? &empty : blob.data();
  return bind_rc(st_, ::sqlite3_bind_blob64(st_, index, p, blob.size(), SQLITE_TRANSIENT));
}
DbResult<void> Statement::bind_null(int index) { return bind_rc(st_, ::sqlite3_bind_null(st_, index)); }
// None becomes NULL, while an empty string stays TEXT, so the two can be told apart when read
// back.
DbResult<void> Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}
DbResult<void> Statement::bind(int index, const std::optional<std::int64_t>& v) {
  return v ? bind(index, *v) : bind_null(index);
}
DbResult<void> Statement::bind(int index, const std::optional<Bytes>& blob) {
  return blob ? bind(index, ByteView(*blob)) : bind_null(index);
}

// True means a row is ready to read, false that the statement has finished. The damage check comes
// first, so a tripped connection does not touch the database through this path.
DbResult<bool> Statement::step() {
  if (conn_)
    if (auto refused = conn_->damage_refusal()) return unexpected(std::move(*refused));
  const int rc = ::sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Taken before the reset, which is another call on the same handle.
  auto err = sqlite_error(::sqlite3_db_handle(st_), rc);
  ::sqlite3_reset(st_);
  if (conn_) conn_->note_failure(err);
  return unexpected(std::move(err));
}

DbResult<std::int64_t> Statement::execute() {
  auto r = step();
  if (!r) return unexpected(std::move(r).error());
  if (*r) {
    ::sqlite3_reset(st_);
    return unexpected(StateError::database(DbError{DbError::Kind::sqlite, SQLITE_MISUSE, "execute returned results"}));
  }
  return static_cast<std::int64_t>(::sqlite3_changes64(::sqlite3_db_handle(st_)));
}

// sqlite3_reset alone keeps the bound values, so they are cleared separately.
void Statement::reset() noexcept {
  ::sqlite3_reset(st_);
  ::sqlite3_clear_bindings(st_);
}

int Statement::column_count() const noexcept { return ::sqlite3_column_count(st_); }
bool Statement::column_is_null(int i) const noexcept { return column_type(i) == SQLITE_NULL; }
int Statement::column_type(int i) const noexcept { return ::sqlite3_column_type(st_, i); }
std::string Statement::column_name(int i) const {
  const char* n = ::sqlite3_column_name(st_, i);
  return n ? std::string(n) : "column " + std::to_string(i);
}

namespace {
// Separates a column index outside the result, a range error, from a column that exists but holds
// another type, which is reported by name.
StateError wrong_type(const Statement& s, int i) {
  if (i < 0 || i >= s.column_count()) return StateError::database(DbError{DbError::Kind::sqlite, SQLITE_RANGE, {}});
  return invalid_type(s.column_name(i));
}
}  // namespace

// The type is checked first because SQLite would convert silently: a TEXT 'abc' would read as 0.
DbResult<std::int64_t> Statement::column_int64(int i) const {
  if (column_type(i) != SQLITE_INTEGER || i >= column_count()) return unexpected(wrong_type(*this, i));
  return static_cast<std::int64_t>(::sqlite3_column_int64(st_, i));
}
// Only NULL becomes none; a wrong type is still an error. The index check keeps a column that does
// not exist from passing as NULL.
DbResult<std::optional<std::int64_t>> Statement::column_opt_int64(int i) const {
  if (column_type(i) == SQLITE_NULL && i < column_count()) return std::optional<std::int64_t>{};
  auto v = column_int64(i);
  if (!v) return unexpected(std::move(v).error());
  return std::optional<std::int64_t>(*v);
}
DbResult<std::string> Statement::column_text(int i) const {
  if (column_type(i) != SQLITE_TEXT || i >= column_count()) return unexpected(wrong_type(*this, i));
  const auto* p = reinterpret_cast<const char*>(::sqlite3_column_text(st_, i));
  // Asked after sqlite3_column_text, which may convert the value, so that the size fits the
  // returned bytes. Using the size instead of the terminator keeps embedded zero bytes.
  const int n = ::sqlite3_column_bytes(st_, i);
  std::string s(p ? p : "", p ? static_cast<std::size_t>(n) : 0);
  // SQLite stores TEXT without checking its encoding, so invalid bytes are caught here.
  if (!unicode::is_valid_utf8(s)) return unexpected(conversion_failure(column_name(i) + ": not valid UTF-8"));
  return s;
}
DbResult<std::optional<std::string>> Statement::column_opt_text(int i) const {
  if (column_type(i) == SQLITE_NULL && i < column_count()) return std::optional<std::string>{};
  auto v = column_text(i);
  if (!v) return unexpected(std::move(v).error());
  return std::optional<std::string>(std::move(*v));
}
DbResult<Bytes> Statement::column_blob(int i) const {
  if (column_type(i) != SQLITE_BLOB || i >= column_count()) return unexpected(wrong_type(*this, i));
  const auto* p = static_cast<const std::uint8_t*>(::sqlite3_column_blob(st_, i));
  const int n = ::sqlite3_column_bytes(st_, i);
  // SQLite returns a null pointer for a zero-length BLOB; that is a valid empty value, such as the
  // placeholder written for a new relay's token.
  if (!p || n <= 0) return Bytes{};
  return Bytes(p, p + n);
}
DbResult<std::optional<Bytes>> Statement::column_opt_blob(int i) const {
  if (column_type(i) == SQLITE_NULL && i < column_count()) return std::optional<Bytes>{};
  auto v = column_blob(i);
  if (!v) return unexpected(std::move(v).error());
  return std::optional<Bytes>(std::move(*v));
}

// ---- Connection ----

DbResult<Connection> Connection::open(const std::string& filename, OpenMode mode) {
  // NOMUTEX leaves out SQLite's own locking of the connection, so two threads must not use it at
  // the same time.
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  flags |= mode == OpenMode::read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* db = nullptr;
  const int rc = ::sqlite3_open_v2(filename.c_str(), &db, flags, ordered_vfs_name());
  if (rc != SQLITE_OK) {
    auto err = sqlite_error(db, rc);
    ::sqlite3_close_v2(db);  // a failed open may still hand out a handle
    return unexpected(std::move(err));
  }
  ::sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

DbResult<Connection> Connection::open_in_memory() { return open(":memory:", OpenMode::read_write_create); }

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), relaxed_(std::exchange(o.relaxed_, false)),
      flush_owed_(std::exchange(o.flush_owed_, false)), damage_(std::move(o.damage_)),
      cache_capacity_(o.cache_capacity_), lru_(std::move(o.lru_)),
      cache_(std::move(o.cache_)) {}

// The old handle's cached statements are finalized before it is closed. lru_ and cache_ move
// together because the map's iterators point into the list.
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    clear_cache();
    if (db_) ::sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    relaxed_ = std::exchange(o.relaxed_, false);
    flush_owed_ = std::exchange(o.flush_owed_, false);
    damage_ = std::move(o.damage_);
    cache_capacity_ = o.cache_capacity_;
    lru_ = std::move(o.lru_);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Connection::~Connection() {
  clear_cache();
  // close_v2 finishes the close once a statement still alive elsewhere is finalized.
  if (db_) ::sqlite3_close_v2(db_);
}

// The list holds the statements and the map only points into it, so walking the list finalizes
// each one once.
void Connection::clear_cache() noexcept {
  for (auto& [sql, st] : lru_) ::sqlite3_finalize(st);
  lru_.clear();
  cache_.clear();
}

// The key is the exact SQL text. A hit is removed from the cache while in use, so a nested call
// with the same text gets a statement of its own and cannot disturb the first one's rows or
// bindings.
DbResult<Statement> Connection::cached(std::string_view sql) {
  std::string key(sql);
  if (auto it = cache_.find(key); it != cache_.end()) {
    sqlite3_stmt* st = it->second->second;
    // The list entry goes first, since it is reached through the map entry erased next.
    lru_.erase(it->second);
    cache_.erase(it);
    return Statement(this, st, std::move(key), this);
  }
  auto fresh = prepare(sql);
  if (!fresh) return unexpected(std::move(fresh).error());
  // Taking the pointer out keeps the temporary from finalizing it; the new Statement has an owner
  // and returns to the cache.
  sqlite3_stmt* st = std::exchange(fresh->st_, nullptr);
  return Statement(this, st, std::move(key), this);
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  const int rc = ::sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) {
    auto err = sqlite_error(db_, rc);
    note_failure(err);
    return unexpected(std::move(err));
  }
  // Blank text or a lone comment compiles without an error but yields no statement.
  if (!st) return unexpected(StateError::database(DbError{DbError::Kind::sqlite, SQLITE_MISUSE, "empty statement"}));
  return Statement(nullptr, st, {}, this);
}

// Resetting ends any read still open, and clearing the bindings keeps old values from reaching the
// next user.
void Connection::give_back(std::string key, sqlite3_stmt* st) noexcept {
  ::sqlite3_reset(st);
  ::sqlite3_clear_bindings(st);
  // If two copies of one SQL text were in use, the first to come back is cached and the second is
  // finalized here, as the map holds one entry for each text.
  if (cache_capacity_ == 0 || !db_ || cache_.count(key)) {
    ::sqlite3_finalize(st);
    return;
  }
  lru_.emplace_front(key, st);
  cache_.emplace(std::move(key), lru_.begin());
  // The front is the most recently returned statement, so the back is evicted. old_key refers into
  // that last node, so the map entry must be erased before pop_back.
  while (cache_.size() > cache_capacity_) {
    auto& [old_key, old_st] = lru_.back();
    ::sqlite3_finalize(old_st);
    cache_.erase(old_key);
    lru_.pop_back();
  }
}

// Shrinking evicts at once. With 0 the cache is emptied, and give_back then finalizes whatever
// comes back.
void Connection::set_cache_capacity(std::size_t n) {
  cache_capacity_ = n;
  while (cache_.size() > cache_capacity_) {
    auto& [old_key, old_st] = lru_.back();
    ::sqlite3_finalize(old_st);
    cache_.erase(old_key);
    lru_.pop_back();
  }
}

// Runs several statements in order and stops at the first failure; those before it have already
// run, so a caller that needs all or nothing must hold a transaction.
DbResult<void> Connection::exec_batch(std::string_view sql) {
  std::string text(sql);  // sqlite3_exec wants a terminated string
  char* msg = nullptr;
  const int rc = ::sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  DbError e{DbError::Kind::sqlite, ::sqlite3_extended_errcode(db_), msg ? std::string(msg) : std::string()};
  // As in sqlite_error, a handle code of another kind gives way to rc.
  if ((e.extended_code & 0xff) != (rc & 0xff)) e.extended_code = rc;
  ::sqlite3_free(msg);
  auto err = StateError::database(std::move(e));
  note_failure(err);
  return unexpected(std::move(err));
}

void Connection::note_failure(const StateError& e) {
  if (damage_ && state::is_damage(e)) damage_->trip(*e.db_error());
}

std::optional<StateError> Connection::damage_refusal() const {
  if (!damage_ || !damage_->tripped()) return std::nullopt;
  return damage_->error();
}

DbResult<void> Connection::exec_cached(std::string_view sql) {
  auto st = cached(sql);
  if (!st) return unexpected(std::move(st).error());
  auto n = st->execute();
  if (!n) return unexpected(std::move(n).error());
  return {};
}

// Syncs the open journal or log file directly. The debt is cleared only at the end, so after a
// failure it still stands and a later call tries again.
DbResult<void> Connection::flush_if_owed() {
  if (!flush_owed_ || !db_) return {};
  sqlite3_file* log = nullptr;
  const int rc = ::sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
  if (rc != SQLITE_OK) return unexpected(sqlite_error(db_, rc));
  // No log open (an in-memory database): every commit is as durable as it gets.
  if (log && log->pMethods) {
    // FULL as the pager's own commit flush would be with fullfsync on.
    const int s = log->pMethods->xSync(log, SQLITE_SYNC_FULL);
    if (s != SQLITE_OK) return unexpected(sqlite_error_code(s));
  }
  flush_owed_ = false;
  return {};
}

DbResult<void> Connection::relax_commits() {
  if (auto r = exec_cached("PRAGMA synchronous = NORMAL"); !r) return r;
  relaxed_ = true;
  return {};
}

DbResult<void> Connection::strict_commits() {
  if (auto r = exec_cached("PRAGMA synchronous = FULL"); !r) return r;
  relaxed_ = false;
  return {};
}

// Inside a transaction the flush is only noted and the outer commit pays it; outside one the write
// is already committed, so it is flushed now.
DbResult<void> durable_write(Connection& c) {
  if (!c.commits_relaxed()) return {};  // its commit flushes by itself
  c.owe_flush();
  if (c.in_transaction()) return {};
  return c.flush_if_owed();
}

std::string Connection::file_name() const {
  const char* f = db_ ? ::sqlite3_db_filename(db_, "main") : nullptr;
  return f ? std::string(f) : std::string();
}

std::int64_t Connection::last_insert_rowid() const noexcept { return ::sqlite3_last_insert_rowid(db_); }
bool Connection::in_transaction() const noexcept { return db_ && ::sqlite3_get_autocommit(db_) == 0; }
// A transaction begun as DEFERRED does not count until its first write, so in_transaction can be
// true while this is false.
bool Connection::in_write_transaction() const noexcept {
  return db_ && ::sqlite3_txn_state(db_, nullptr) == SQLITE_TXN_WRITE;
}

// Unlike close_v2, sqlite3_close fails while a statement is still alive, which is why the cache is
// emptied first. On failure db_ is kept, so the close can be tried again.
DbResult<void> Connection::close() {
  if (!db_) return {};
  clear_cache();
  const int rc = ::sqlite3_close(db_);
  if (rc != SQLITE_OK) return unexpected(sqlite_error(db_, rc));
  db_ = nullptr;
  return {};
}

// ---- Transaction ----

DbResult<Transaction> Transaction::begin(Connection& c) {
  // SQLite has no nested BEGIN, so an inner transaction becomes a savepoint. All share one name,
  // which works at any depth because SQLite picks the most recent savepoint of that name.
  const bool nested = c.in_transaction();
  if (auto r = c.exec_cached(nested ? "SAVEPOINT nested_tx" : "BEGIN DEFERRED"); !r) return unexpected(std::move(r).error());
  return Transaction(c, nested);
}

// Does nothing once the transaction has ended. If COMMIT or RELEASE fails, the changes are rolled
// back and that first error is returned.
DbResult<void> Transaction::commit() {
  if (!c_) return {};
  auto r = c_->exec_cached(nested_ ? "RELEASE nested_tx" : "COMMIT");
  if (!r) {
    rollback();
    return r;
  }
  Connection* c = std::exchange(c_, nullptr);
  if (nested_) return {};  // the outer commit flushes what is owed
  // The commit has already taken place, so an error from here means that its durability is
  // unconfirmed, not that the changes were undone.
  return c->flush_if_owed();
}

void Transaction::rollback() noexcept {
  if (!c_) return;
  Connection* c = std::exchange(c_, nullptr);
  // SQLite may have ended the transaction by itself after a serious error. exec_batch is used
  // because Statement::step refuses to run once damage has tripped. ROLLBACK TO leaves the
  // savepoint in place, so RELEASE has to follow.
  if (c->in_transaction()) {
    // Its own failure changes nothing for the caller.
    auto ignored = c->exec_batch(nested_ ? "ROLLBACK TO nested_tx; RELEASE nested_tx" : "ROLLBACK");
    (void)ignored.has_value();
  }
  // An inner rollback keeps the debt, since the outer transaction may still commit writes that
  // need the flush.
  if (!nested_ && !c->in_transaction()) c->forget_flush();
}

}  // namespace vantor::store
