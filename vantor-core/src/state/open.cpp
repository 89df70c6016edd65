#include "state/open.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "crypto/seal.hpp"
#include "state/db_files.hpp"
#include "state/files.hpp"
#include "state/schema.hpp"
#include "state_dir/state_dir.hpp"
#include "util/unicode.hpp"

namespace vantor::state {

namespace fs = std::filesystem;
using store::Connection;
using store::OpenMode;

namespace {

constexpr std::string_view CHECK_ROW_KEY = "state_key_check";

StateError io_errno(int err) { return StateError::io(IoError::from_errno(err)); }

// Settings 1-3 of every read-write connection; the engine's one also gets the cache.
Result<Connection, StateError> open_read_write(const fs::path& path) {
  auto c = Connection::open(path.string(), OpenMode::read_write_create);
  if (!c) return unexpected(std::move(c).error());
  {
    auto st = c->prepare("PRAGMA journal_mode = WAL");
    if (!st) return unexpected(std::move(st).error());
    auto row = st->step();
    if (!row) return unexpected(std::move(row).error());
    std::string mode;
    if (*row && st->column_type(0) == 3 /* SQLITE_TEXT */) {
      auto t = st->column_text(0);
      if (t) mode = *t;
    }
    auto lower = unicode::to_lower(mode);
    if (!lower || *lower != "wal") return unexpected(StateError::io_other("WAL mode unavailable"));
  }
  // Checkpoints every 2000 pages of log (8 MB) rather than SQLite's 1000: each costs
  // three flushes, and every file of a drop writes a dozen pages or more on each side.
  // A page cache of 16 MiB rather than 2: transfer rows are keyed by random ids, so each
  // new row lands on leaf pages spread over the whole table and its indexes, and once a
  // peer's kept history outgrows the cache every row written reads its pages back first.
  if (auto r = c->exec_batch("PRAGMA journal_mode = WAL;\n"
                             "PRAGMA synchronous = FULL;\n"
                             "PRAGMA foreign_keys = ON;\n"
                             "PRAGMA trusted_schema = OFF;\n"
                             "PRAGMA fullfsync = ON;\n"
                             "PRAGMA checkpoint_fullfsync = ON;\n"
                             "PRAGMA wal_autocheckpoint = 2000;\n"
                             "PRAGMA cache_size = -16384;");
      !r)
    return unexpected(std::move(r).error());
  return std::move(*c);
}

Result<bool, StateError> query_bool(Connection& c, std::string_view sql, std::optional<std::string_view> arg = {}) {
  auto st = c.cached(sql);
  if (!st) return unexpected(std::move(st).error());
  if (arg) {
    if (auto b = st->bind(1, *arg); !b) return unexpected(std::move(b).error());
  }
  auto row = st->step();
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return unexpected(store::no_row());
  auto v = st->column_int64(0);
  if (!v) return unexpected(std::move(v).error());
  return *v != 0;
}

Result<std::int64_t, StateError> query_int(Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) return unexpected(std::move(st).error());
  auto row = st->step();
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return unexpected(store::no_row());
  return st->column_int64(0);
}

Result<bool, StateError> table_exists(Connection& c, std::string_view name) {
  return query_bool(c, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)", name);
}

// stat(2) following links; none when the file does not exist.
Result<std::optional<struct stat>, StateError> stat_path(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>{};
    return unexpected(io_errno(errno));
  }
  return std::optional<struct stat>(st);
}

Result<void, StateError> create_new_db(const fs::path& dir, const fs::path& db_path, const fs::path& creating,
                                       const StateKeyBytes& key) {
  if (auto r = remove_db_files(db_path); !r) return r;
  if (auto r = remove_db_files(creating); !r) return r;

  auto build = [&]() -> Result<void, StateError> {
    if (auto r = create_private_file(creating); !r) return r;
    auto conn = open_read_write(creating);
    if (!conn) return unexpected(std::move(conn).error());
    OpenedDb fresh{key, std::move(*conn)};
    {
      auto tx = store::Transaction::begin(fresh.connection);
      if (!tx) return unexpected(std::move(tx).error());
      if (auto r = fresh.connection.exec_batch(SCHEMA_V3); !r) return r;
      if (auto r = set_user_version(fresh.connection, SCHEMA_VERSION); !r) return r;
      if (auto r = tx->commit(); !r) return r;
    }
    if (auto r = verify_state_key(fresh); !r) return r;
    {
      auto st = fresh.connection.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
      if (!st) return unexpected(std::move(st).error());
      if (auto row = st->step(); !row) return unexpected(std::move(row).error());
    }
    if (auto r = fresh.connection.close(); !r) return r;
    if (auto r = flush_file(creating); !r) return r;
    return rename_with_retry(creating, db_path);
  };
  if (auto r = build(); !r) {
    auto cleanup = remove_db_files(creating);  // the first error is the one reported
    (void)cleanup.has_value();
    return r;
  }
  state_dir::flush_dir(dir);
  return {};
}

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    out += ch;
    if (ch == '"') out += '"';
  }
  return out + '"';
}

// The condition of a partial index, from its CREATE INDEX text; empty for a full one.
// An index condition holds no subquery, so the last WHERE word starts it.
std::string partial_condition(std::string_view sql) {
  const auto lower = unicode::to_lower(std::string(sql));
  if (!lower) return {};
  for (auto at = lower->rfind("where"); at != std::string::npos && at > 0; at = lower->rfind("where", at - 1)) {
    const auto before = (*lower)[at - 1], after = at + 5 < lower->size() ? (*lower)[at + 5] : ' ';
    const auto is_word = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
    if (!is_word(before) && !is_word(after)) return std::string(sql.substr(at + 5));
  }
  return {};
}

// A damaged page that the start would not read (an index, a table no start-up query
// touches) would otherwise surface only once some later request reads it. Checking
// every page costs a read of the whole file, seconds for a long history; instead every
// table and index is entered at its first row, which loads and checks its root page and
// the pages down to its first leaf.
Result<void, StateError> check_pages(Connection& c) {
  std::vector<std::string> probes;
  {
    auto st = c.prepare(
        "SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE rootpage > 0 AND type IN ('table', 'index') "
        "ORDER BY rootpage");
    if (!st) return unexpected(std::move(st).error());
    for (;;) {
      auto row = st->step();
      if (!row) return unexpected(std::move(row).error());
      if (!*row) break;
      auto type = st->column_text(0), name = st->column_text(1), table = st->column_text(2);
      if (!type || !name || !table) return unexpected(store::no_row());
      if (*type == "table") {
        probes.push_back("SELECT 1 FROM " + sql_name(*name) + " NOT INDEXED LIMIT 1");
        continue;
      }
      // An index's own text is NULL for one a constraint made; such an index is never partial.
      std::string condition;
      if (st->column_type(3) == 3 /* SQLITE_TEXT */) {
        auto sql = st->column_text(3);
        if (!sql) return unexpected(std::move(sql).error());
        condition = partial_condition(*sql);
      }
      probes.push_back("SELECT 1 FROM " + sql_name(*table) + " INDEXED BY " + sql_name(*name) +
                       (condition.empty() ? "" : " WHERE " + condition) + " LIMIT 1");
    }
  }
  for (const auto& sql : probes) {
    auto st = c.prepare(sql);
    if (!st) return unexpected(std::move(st).error());
    if (auto row = st->step(); !row) return unexpected(std::move(row).error());
  }
  return {};
}

Result<OpenedDb, StateError> open_for_engine(const fs::path& dir, const fs::path& db_path, const StateKeyBytes& key) {
  auto conn = open_read_write(db_path);
  if (!conn) return unexpected(std::move(conn).error());
  if (auto r = check_pages(*conn); !r) return unexpected(std::move(r).error());
  conn->set_cache_capacity(store::ENGINE_STATEMENT_CACHE);
  OpenedDb db{key, std::move(*conn)};
  if (auto r = verify_state_key(db); !r) return unexpected(std::move(r).error());
  if (auto r = migrate(db, dir, false); !r) return unexpected(std::move(r).error());
  if (auto r = db.connection.exec_batch(QUERY_INDEXES); !r) return unexpected(std::move(r).error());
  return db;
}

}  // namespace

Result<std::int64_t, StateError> read_user_version(Connection& c) { return query_int(c, "PRAGMA user_version"); }

Result<void, StateError> set_user_version(Connection& c, std::int64_t v) {
  // A pragma takes no parameters; the value is a number we format ourselves.
  return c.exec_batch("PRAGMA user_version = " + std::to_string(v));
}

Result<OpenedDb, StateError> open_state_db(const fs::path& dir, StateKeyBytes state_key) {
  const fs::path db_path = dir / STATE_DB;
  const fs::path creating = dir / STATE_DB_CREATING;

  if (auto r = remove_db_files(creating); !r) return unexpected(std::move(r).error());

  // A newer schema is refused before anything else looks at the file.
  struct stat first;
  if (::stat(db_path.c_str(), &first) == 0) {
    struct stat st;
    if (::stat(db_path.c_str(), &st) != 0) return unexpected(io_errno(errno));
    // Anything but a regular file is left to the classification below to name.
    if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) >= MIN_DB_FILE_SIZE) {
      auto ro = Connection::open(db_path.string(), OpenMode::read_only);
      if (!ro) return unexpected(std::move(ro).error());
      auto v = read_user_version(*ro);
      if (!v) return unexpected(std::move(v).error());
      if (*v > SCHEMA_VERSION) return unexpected(StateError::newer_state(*v, SCHEMA_VERSION));
    }
  }

  auto holds = classify_state_db(dir);
  if (!holds) return unexpected(std::move(holds).error());
  if (!*holds) {
    bool rebuild = true;
    struct stat st;
    if (::stat(db_path.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= MIN_DB_FILE_SIZE) {
      auto ro = Connection::open(db_path.string(), OpenMode::read_only);
      if (!ro) return unexpected(std::move(ro).error());
      auto tables = query_int(*ro, "SELECT count(*) FROM sqlite_master WHERE type = 'table'");
      if (!tables) return unexpected(std::move(tables).error());
      auto meta = query_bool(*ro, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta')");
      if (!meta) return unexpected(std::move(meta).error());
      rebuild = *tables < 1 || *meta;
    }
    if (!rebuild) return unexpected(StateError::foreign_state("a database without the brindlex schema"));
    if (auto r = create_new_db(dir, db_path, creating, state_key); !r) return unexpected(std::move(r).error());
  }
  return open_for_engine(dir, db_path, state_key);
}

Result<bool, StateError> classify_state_db(const fs::path& dir) {
  const fs::path db_path = dir / STATE_DB;
  auto st = stat_path(db_path);
  if (!st) return unexpected(std::move(st).error());
  if (!*st) return false;
  if (!S_ISREG((*st)->st_mode)) return unexpected(StateError::foreign_state("it is not a regular file"));
  if (static_cast<std::uintmax_t>((*st)->st_size) < MIN_DB_FILE_SIZE) return false;
  auto ro = Connection::open(db_path.string(), OpenMode::read_only);
  if (!ro) return unexpected(std::move(ro).error());
  return holds_engine_state(*ro);
}

Result<bool, StateError> holds_engine_state(Connection& c) {
  auto has_meta = table_exists(c, "meta");
  if (!has_meta || !*has_meta) return has_meta;
  auto check = query_bool(c, "SELECT EXISTS(SELECT 1 FROM meta WHERE key = 'state_key_check')");
  if (!check || *check) return check;
  for (std::string_view table : {"peers", "relays"}) {
    auto exists = table_exists(c, table);
    if (!exists) return exists;
    if (!*exists) continue;
    // A fixed table name from the list above, never outside input.
    auto rows = query_bool(c, "SELECT EXISTS(SELECT 1 FROM " + std::string(table) + ")");
    if (!rows || *rows) return rows;
  }
  return query_bool(c, "SELECT EXISTS(SELECT 1 FROM meta WHERE key = 'discovery_secret_enc')");
}

Result<void, StateError> verify_state_key(OpenedDb& db) {
  auto& c = db.connection;
  {
    auto st = c.cached("SELECT value FROM meta WHERE key = 'state_key_check'");
    if (!st) return unexpected(std::move(st).error());
    auto row = st->step();
    if (!row) return unexpected(std::move(row).error());
    if (*row) {
      auto sealed = st->column_blob(0);
      if (!sealed) return unexpected(StateError(StateErrc::StateKeyMismatch));
      auto opened = crypto::open_secret(db.key(), "meta", "value", CHECK_ROW_KEY, *sealed);
      if (!opened || as_text(opened->reveal()) != crypto::STATE_KEY_CHECK_TEXT)
        return unexpected(StateError(StateErrc::StateKeyMismatch));
      return {};
    }
  }
  auto other_state = query_bool(c,
                                "SELECT EXISTS(SELECT 1 FROM peers) OR EXISTS(SELECT 1 FROM relays)\n"
                                "OR EXISTS(SELECT 1 FROM meta WHERE key = 'discovery_secret_enc')");
  if (!other_state) return unexpected(std::move(other_state).error());
  if (*other_state) return unexpected(StateError(StateErrc::StateKeyMismatch));
  auto sealed = crypto::seal_secret(db.key(), "meta", "value", CHECK_ROW_KEY, as_bytes(crypto::STATE_KEY_CHECK_TEXT));
  if (!sealed) {
    return unexpected(StateError(sealed.error() == crypto::SealFailure::random ? StateErrc::RandomFailure
                                                                               : StateErrc::SecretAuthFailed));
  }
  auto st = c.cached("INSERT INTO meta(key, value) VALUES ('state_key_check', ?1)");
  if (!st) return unexpected(std::move(st).error());
  if (auto b = st->bind(1, ByteView(*sealed)); !b) return b;
  if (auto r = st->execute(); !r) return unexpected(std::move(r).error());
  return {};
}

Result<void, StateError> open_in_memory(OpenedDb& db) {
  auto mem = Connection::open_in_memory();
  if (!mem) return unexpected(std::move(mem).error());
  Connection file = std::move(db.connection);
  db.connection = std::move(*mem);
  return file.close();
}

}  // namespace vantor::state
