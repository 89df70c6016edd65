#pragma once
// The one wrapper over SQLite's C interface. Every statement binds its values as
// parameters; column reads fail on a storage class other than the one asked for, so a
// damaged or foreign row surfaces as a database error instead of a wrong value.
//
//   auto st = conn.cached("SELECT value FROM meta WHERE key = ?1");
//   if (!st) return unexpected(st.error());
//   if (auto b = st->bind(1, key); !b) return unexpected(b.error());
//   auto row = st->step();           // true: a row is ready
//   auto v = st->column_int64(0);    // Database error unless the column holds an INTEGER
//
// Not thread-safe: a connection is used by one thread at a time (StateDb's mutex).
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "state/error.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vantor::state {
class DamageLatch;
}

namespace vantor::store {

template <class T>
using DbResult = Result<T, state::StateError>;

// The Database error for an SQLite result code on this handle (its message, if any).
state::StateError sqlite_error(sqlite3* db, int rc);
state::StateError sqlite_error_code(int rc);
// A wrong storage class, a failed conversion or no row; `what` names the column.
state::StateError invalid_type(std::string_view what);
state::StateError conversion_failure(std::string_view what);
state::StateError no_row();

constexpr std::size_t DEFAULT_STATEMENT_CACHE = 16;
constexpr std::size_t ENGINE_STATEMENT_CACHE = 128;

class Connection;

// A prepared statement: borrowed from the connection's cache (returned to it, reset and
// with its bindings cleared, when this handle goes) or owned (finalized when it goes).
class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  DbResult<void> bind(int index, std::int64_t v);
  DbResult<void> bind(int index, std::string_view text);
  DbResult<void> bind(int index, ByteView blob);
  DbResult<void> bind_null(int index);
  DbResult<void> bind(int index, const std::optional<std::string>& text);
  DbResult<void> bind(int index, const std::optional<std::int64_t>& v);
  DbResult<void> bind(int index, const std::optional<Bytes>& blob);
  // Avoid the text/blob overload ambiguity for string literals and std::string.
  DbResult<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  DbResult<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  DbResult<void> bind(int index, const Bytes& blob) { return bind(index, ByteView(blob)); }
  DbResult<void> bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }

  // Binds the values to ?1, ?2, ... in order.
  template <class... A>
  DbResult<void> bind_all(const A&... a) {
    int i = 0;
    DbResult<void> r;
    ((r ? (r = bind(++i, a), 0) : 0), ...);
    return r;
  }

  // True when a row is ready, false at the end of the result.
  DbResult<bool> step();
  // Hands every row to `fn` (a callable returning DbResult<void>); the first failure,
  // of SQLite or of `fn`, ends the walk and is the result.
  template <class F>
  DbResult<void> for_each_row(F&& fn) {
    for (;;) {
      auto row = step();
      if (!row) return unexpected(std::move(row).error());
      if (!*row) return {};
      DbResult<void> r = fn(static_cast<const Statement&>(*this));
      if (!r) return r;
    }
  }
  // As for_each_row, except that a row `fn` fails to read is handed to `skip` with the
  // error, and the walk goes on: one row that does not decode must not hide the
  // others. A failed step (SQLite's own failure) still ends the walk.
  template <class F, class S>
  DbResult<void> for_each_readable_row(F&& fn, S&& skip) {
    for (;;) {
      auto row = step();
      if (!row) return unexpected(std::move(row).error());
      if (!*row) return {};
      const Statement& self = *this;
      if (DbResult<void> r = fn(self); !r) skip(self, r.error());
    }
  }
  // Steps to the end, refusing a statement that yields rows; the changed row count.
  DbResult<std::int64_t> execute();
  // Resets so the statement can run again with new bindings.
  void reset() noexcept;

  int column_count() const noexcept;
  bool column_is_null(int i) const noexcept;
  // Storage classes are strict: an INTEGER read of a REAL, TEXT or NULL fails.
  DbResult<std::int64_t> column_int64(int i) const;
  DbResult<std::optional<std::int64_t>> column_opt_int64(int i) const;
  // TEXT that must be valid UTF-8.
  DbResult<std::string> column_text(int i) const;
  DbResult<std::optional<std::string>> column_opt_text(int i) const;
  DbResult<Bytes> column_blob(int i) const;
  DbResult<std::optional<Bytes>> column_opt_blob(int i) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int i) const noexcept;
  std::string column_name(int i) const;

  sqlite3_stmt* raw() const noexcept { return st_; }

 private:
  friend class Connection;
  Statement(Connection* owner, sqlite3_stmt* st, std::string cache_key, Connection* conn);
  Connection* owner_;      // null for an owned statement
  Connection* conn_;       // the connection it was prepared on
  sqlite3_stmt* st_;
  std::string cache_key_;  // the SQL text when borrowed from the cache
};

enum class OpenMode : std::uint8_t {
  read_write_create,  // read-write, create, URI names
  read_only,          // read-only, URI names
};

class Connection {
 public:
  // No SQLite-internal mutex: the caller serialises every use.
  static DbResult<Connection> open(const std::string& filename, OpenMode mode);
  // A new empty database that lives only in memory.
  static DbResult<Connection> open_in_memory();

  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  ~Connection();  // finalizes the cache, then closes (a close that fails is left to SQLite)

  // Fixed SQL text: taken from the statement cache, prepared on first use.
  DbResult<Statement> cached(std::string_view sql);
  // SQL assembled at run time: prepared on each call.
  DbResult<Statement> prepare(std::string_view sql);
  // Runs one or more statements that take no parameters and yield no rows of interest.
  DbResult<void> exec_batch(std::string_view sql);
  // Runs one fixed statement without parameters or rows through the cache: for the
  // BEGIN and COMMIT of every batch, which exec_batch would prepare anew each time.
  DbResult<void> exec_cached(std::string_view sql);

  void set_cache_capacity(std::size_t n);
  std::size_t cache_capacity() const noexcept { return cache_capacity_; }
  std::size_t cached_count() const noexcept { return cache_.size(); }

  // A commit flushes the log before it returns (synchronous=FULL, as opened), unless
  // commits are relaxed: then it only reaches the log, and is flushed with a later
  // checkpoint or a later flush, which covers every commit before it. A write whose
  // commit promises something to the user or a peer marks itself with durable_write();
  // under relaxed commits the commit that ends its transaction then flushes the log
  // once before it returns. Both switches only outside a transaction, where the
  // setting takes effect.
  DbResult<void> relax_commits();
  DbResult<void> strict_commits();
  bool commits_relaxed() const noexcept { return relaxed_; }
  void owe_flush() noexcept { flush_owed_ = true; }
  bool flush_owed() const noexcept { return flush_owed_; }
  // Flushes the write-ahead log when a flush is owed; a failure leaves it owed.
  DbResult<void> flush_if_owed();
  // What the owed flush was for is gone (rolled back): nothing to flush for it.
  void forget_flush() noexcept { flush_owed_ = false; }

  // The file SQLite keeps the main database in; empty for one in memory.
  std::string file_name() const;

  // Every SQLITE_CORRUPT or SQLITE_NOTADB this connection meets from now on trips the
  // latch, whichever query met it.
  // Once it has tripped, no statement runs on this connection any more.
  void watch_damage(std::shared_ptr<state::DamageLatch> latch) noexcept { damage_ = std::move(latch); }

  std::int64_t last_insert_rowid() const noexcept;
  bool in_transaction() const noexcept;
  // Whether the open transaction has written anything yet.
  bool in_write_transaction() const noexcept;

  // Finalizes the cache and closes. On failure the handle stays open and owned.
  DbResult<void> close();
  bool is_open() const noexcept { return db_ != nullptr; }
  sqlite3* raw() const noexcept { return db_; }

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  void give_back(std::string key, sqlite3_stmt* st) noexcept;
  void clear_cache() noexcept;
  // Hands a failure that says the file is damaged to the watching latch, if any.
  void note_failure(const state::StateError& e);
  // The latch's error once it has tripped.
  std::optional<state::StateError> damage_refusal() const;

  sqlite3* db_ = nullptr;
  bool relaxed_ = false;
  bool flush_owed_ = false;
  std::shared_ptr<state::DamageLatch> damage_;
  std::size_t cache_capacity_ = DEFAULT_STATEMENT_CACHE;
  // Most recently used at the front.
  std::list<std::pair<std::string, sqlite3_stmt*>> lru_;
  std::unordered_map<std::string, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator> cache_;
};

// "BEGIN DEFERRED" ... "COMMIT". Leaving without a commit, or a failed commit, issues
// "ROLLBACK" while the connection is still inside a transaction; that rollback's own
// failure is ignored. Begun inside an open transaction (a batch of jobs shares one) it
// is a savepoint of it: the commit keeps its changes for the outer commit, a rollback
// undoes only them. The guard must not outlive its connection.
class Transaction {
 public:
  static DbResult<Transaction> begin(Connection& c);
  Transaction(Transaction&& o) noexcept : c_(o.c_), nested_(o.nested_) { o.c_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { rollback(); }
  DbResult<void> commit();
  void rollback() noexcept;

 private:
  Transaction(Connection& c, bool nested) : c_(&c), nested_(nested) {}
  Connection* c_;
  bool nested_;
};

// Marks the write just made as one whose commit must be durable before anything is
// told of it. Nothing to do under strict commits; under relaxed ones the log is
// flushed now when the write committed by itself, at its transaction's commit otherwise.
DbResult<void> durable_write(Connection& c);

// The decimal row key of a relay row: digits, a leading "-" only when negative.
inline std::string row_key(std::int64_t id) { return std::to_string(id); }

}  // namespace vantor::store
