/*
 * Examines a state directory ahead of a device reset, in three stages that share only the
 * directory path and the summary. One stage sorts state.db into a kind by checking file type,
 * size, header and schema in turn. The next opens the database through open_read_only and reads
 * names, peers, transfers and directories, either as an all-or-nothing summary or as separate
 * parts. The last turns directory listings, two flags and the optional summary into lists of
 * paths; deleting them is left to the caller.
 */
#include "state/inspect.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "state/db_files.hpp"
#include "state/files.hpp"
#include "util/unicode.hpp"

namespace vantor::state {

namespace fs = std::filesystem;
using store::Connection;
using Kind = DbInspection::Kind;

namespace {

constexpr std::string_view NOT_READ = "state.db could not be read (an I/O or locking error), so it was not classified";

// The last link is not followed, so a dangling link still counts as an entry. Any lstat failure
// gives false, not just a missing file.
bool lstat_ok(const fs::path& p, struct stat* st = nullptr) {
  struct stat tmp;
  return ::lstat(p.c_str(), st ? st : &tmp) == 0;
}

// Present: its metadata reads and it is not a directory (links count, whatever they point at).
bool present(const fs::path& p) {
  struct stat st;
  return lstat_ok(p, &st) && !S_ISDIR(st.st_mode);
}

// Separates damage from a read that merely failed. Only SQLite's corrupt and not-a-database codes,
// compared by primary code so extended variants match too, and three state errors yield Damaged; a
// busy lock or an I/O error stays an error, so an intact database is not labelled damaged.
Result<DbInspection, StateError> classify_failure(const StateError& e) {
  const auto* db = e.db_error();
  if (db && db->kind == DbError::Kind::sqlite &&
      (db->primary_code() == SQLITE_CODE_CORRUPT || db->primary_code() == SQLITE_CODE_NOTADB))
    return DbInspection{Kind::Damaged, {}};
  if (e.code() == StateErrc::ForeignState || e.code() == StateErrc::StateDamaged || e.code() == StateErrc::SecretAuthFailed)
    return DbInspection{Kind::Damaged, {}};
  return unexpected(StateError::io_other(NOT_READ));
}

// Reads the first column of the first row. An empty result is an error rather than 0, so callers
// can tell a count of zero from no answer.
store::DbResult<std::int64_t> one_int(Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) return unexpected(st.error());
  auto row = st->step();
  if (!row) return unexpected(row.error());
  if (!*row) return unexpected(store::no_row());
  return st->column_int64(0);
}

// A directory that cannot be opened gives an empty list, the same as one with nothing to keep.
// Sorting makes the plan independent of the order in which the file system returns entries.
std::vector<fs::path> list_sorted(const fs::path& dir, auto&& keep) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (keep(it->path())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Result<DbInspection, StateError> inspect_state_db(const fs::path& dir) {
  const fs::path p = dir / STATE_DB;
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return DbInspection{Kind::Missing, {}};
    return unexpected(StateError::io(IoError::from_errno(errno)));
  }
  // lstat reported on the link itself, so a link is Foreign even when it points at a good
  // database.
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return DbInspection{Kind::Foreign, "it is not a regular file"};
  // An SQLite header takes 100 bytes, so a shorter file, an empty one included, cannot hold a
  // database and counts as cut off.
  if (static_cast<std::uintmax_t>(st.st_size) < 100) return DbInspection{Kind::Torn, {}};
  // Checked before SQLite opens the file: a file failing here is Foreign, whereas a not-a-database
  // error from the queries below becomes Damaged.
  if (!is_sqlite_file(p)) return DbInspection{Kind::Foreign, "it is not an SQLite database"};
  auto c = open_read_only(p);
  if (!c) return classify_failure(c.error());
  auto tables = one_int(*c, "SELECT count(*) FROM sqlite_master WHERE type = 'table'");
  if (!tables) return classify_failure(tables.error());
  // No tables at all means the schema never got in, hence Torn. This has to precede the meta test,
  // which would call the same file Foreign.
  if (*tables == 0) return DbInspection{Kind::Torn, {}};
  auto meta = one_int(*c, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta')");
  if (!meta) return classify_failure(meta.error());
  if (*meta == 0) return DbInspection{Kind::Foreign, "a database without the brindlex schema"};
  auto version = one_int(*c, "PRAGMA user_version");
  if (!version) return classify_failure(version.error());
  // A user_version of 3 is Valid, 4 is Newer.
  return DbInspection{*version >= 4 ? Kind::Newer : Kind::Valid, {}};
}

std::optional<std::string> immutable_uri(const fs::path& path) {
  std::string text = path.string();
  if (text.find('\0') != std::string::npos) return std::nullopt;
  std::string out = "file:";
  static constexpr char HEX[] = "0123456789ABCDEF";
  // Bytes are taken as unsigned so that those from 0x80 up give table indexes from 0 to 15. A
  // space (0x20) becomes %20, so "/a b" ends as "file:/a%20b?immutable=1"; a "?" in a name becomes
  // %3F and cannot start the query part early.
  for (unsigned char ch : text) {
    const bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                       ch == '.' || ch == '/' || ch == ':' || ch == '_' || ch == '~';
    if (plain) {
      out += static_cast<char>(ch);
    } else {
      // A backslash is a file-name byte here, so it is escaped like any other.
      out += '%';
      out += HEX[ch >> 4];
      out += HEX[ch & 0xf];
    }
  }
  return out + "?immutable=1";
}

store::DbResult<Connection> open_read_only(const fs::path& path) {
  // An immutable open ignores the write-ahead log, so commits still held in -wal would go unseen.
  // Either companion therefore forces the ordinary open.
  const bool companions = lstat_ok(with_suffix(path, "-wal")) || lstat_ok(with_suffix(path, "-shm"));
  std::optional<Connection> conn;
  if (!companions) {
    if (auto uri = immutable_uri(path)) {
      auto c = Connection::open(*uri, store::OpenMode::read_only);
      if (c) conn.emplace(std::move(*c));  // a failed URI attempt falls back below
    }
  }
  if (!conn) {
    // A path that looks like a URI must not be read as one.
    std::string plain = path.string();
    if (plain.starts_with("file:")) plain = "./" + plain;
    auto c = Connection::open(plain, store::OpenMode::read_only);
    if (!c) return unexpected(c.error());
    conn.emplace(std::move(*c));
  }
  if (auto r = conn->exec_batch("PRAGMA query_only = ON;"); !r) return unexpected(r.error());
  return std::move(*conn);
}

namespace {

// Each part of the summary on its own, so that a table SQLite cannot read costs only its
// own part. Absent: the read failed.
template <class Read>
bool optional_value(Connection& c, std::string_view sql, Read read) {
  auto st = c.prepare(sql);
  if (!st) return false;
  auto row = st->step();
  if (!row) return false;
  // No row counts as success: read is not called and the caller's value stays empty. False is left
  // for a failed query or a failed column read.
  if (*row) return read(*st);
  return true;
}

// The outer optional is empty when the read failed, the inner one when no text value is stored. A
// value of another type is filtered out by the query and counts as not stored.
std::optional<std::optional<std::string>> read_display_name(Connection& c) {
  std::optional<std::string> name;
  if (!optional_value(c, "SELECT value FROM meta WHERE key = 'display_name' AND typeof(value) = 'text'",
                      [&](store::Statement& st) {
                        auto v = st.column_text(0);
                        if (v) name = std::move(*v);
                        return v.has_value();
                      }))
    return std::nullopt;
  return name;
}

// Same nesting as read_display_name. The blob is handed on still sealed, as verify_state_key
// stored it, so no key is needed here.
std::optional<std::optional<Bytes>> read_state_key_check(Connection& c) {
  std::optional<Bytes> check;
  if (!optional_value(c, "SELECT value FROM meta WHERE key = 'state_key_check' AND typeof(value) = 'blob'",
                      [&](store::Statement& st) {
                        auto v = st.column_blob(0);
                        if (v) check = std::move(*v);
                        return v.has_value();
                      }))
    return std::nullopt;
  return check;
}

// One unreadable row discards the whole list, so a caller never takes a partial list for a
// complete one. peer_id settles the order of peers with equal paired_at.
std::optional<std::vector<ResetPeer>> read_peers(Connection& c) {
  std::vector<ResetPeer> peers;
  auto st = c.prepare("SELECT display_name, alias, status FROM peers ORDER BY paired_at, peer_id");
  if (!st) return std::nullopt;
  for (;;) {
    auto row = st->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    auto name = st->column_text(0);
    auto alias = st->column_opt_text(1);
    auto status = st->column_text(2);
    if (!name || !alias || !status) return std::nullopt;
    peers.push_back({std::move(*name), std::move(*alias), std::move(*status)});
  }
  return peers;
}

std::optional<std::uint64_t> count_unfinished(Connection& c) {
  std::uint64_t total = 0;
  for (std::string_view table : {"incoming_transfers", "outgoing_transfers"}) {
    auto n = one_int(c, "SELECT count(*) FROM " + std::string(table) +
                            " WHERE state NOT IN ('completed', 'cancelled', 'failed')");
    if (!n) return std::nullopt;
    // The sum stops at the maximum instead of wrapping round to a small count. 3 incoming and 2
    // outgoing rows give 5.
    const std::uint64_t add = *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
    total = add > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                    : total + add;
  }
  return total;
}

std::optional<std::vector<SearchDir>> read_search_dirs(Connection& c) {
  std::vector<SearchDir> dirs;
  // The first mention of a directory wins and keeps its flag: destination "/d" with part file
  // "/d/x.part" gives one entry, marked from_destination. Paths are compared as written, so "/d"
  // and "/d/" stay two entries.
  auto add_dir = [&](fs::path p, bool from_destination) {
    for (const auto& d : dirs)
      if (d.path.compare(p) == 0) return;
    dirs.push_back({std::move(p), from_destination});
  };
  auto st = c.prepare("SELECT destination_dir, part_path FROM incoming_transfers");
  if (!st) return std::nullopt;
  for (;;) {
    auto row = st->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    auto dest = st->column_opt_text(0);
    auto part = st->column_opt_text(1);
    if (!dest || !part) return std::nullopt;
    if (*dest && !(*dest)->empty()) add_dir(fs::path(**dest), true);
    if (*part && !(*part)->empty()) {
      fs::path parent = fs::path(**part).parent_path();
      // A bare file name such as "x.part" has no parent, and an empty path would name no directory
      // to search.
      if (!parent.empty()) add_dir(std::move(parent), false);
    }
  }
  return dirs;
}

}  // namespace

std::optional<ResetSummary> read_reset_summary(const fs::path& dir) {
  auto c = open_read_only(dir / STATE_DB);
  if (!c) return std::nullopt;
  auto name = read_display_name(*c);
  // Tests the outer optional only; a database without a stored name still gets a summary.
  if (!name) return std::nullopt;
  auto check = read_state_key_check(*c);
  if (!check) return std::nullopt;
  auto peers = read_peers(*c);
  if (!peers) return std::nullopt;
  auto unfinished = count_unfinished(*c);
  if (!unfinished) return std::nullopt;
  auto dirs = read_search_dirs(*c);
  if (!dirs) return std::nullopt;
  return ResetSummary{std::move(*name), std::move(*check), std::move(*peers), *unfinished, std::move(*dirs)};
}

ReadableParts read_readable_parts(const fs::path& dir) {
  ReadableParts out;
  auto c = open_read_only(dir / STATE_DB);
  if (!c) return out;
  if (auto name = read_display_name(*c)) out.display_name = std::move(*name);
  out.peers = read_peers(*c);
  out.unfinished_transfers = count_unfinished(*c);
  return out;
}

bool is_staging_file_name(std::string_view name) {
  constexpr std::string_view PREFIX = ".brindlex-";
  // 10 prefix characters, 32 digits and a 5-character ending make 47. Fixing the length first
  // keeps both substr calls in range and leaves exactly 5 characters for the tail.
  if (name.size() != 47 || !name.starts_with(PREFIX)) return false;
  const auto hex = name.substr(PREFIX.size(), 32);
  for (char ch : hex)
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  const auto tail = name.substr(PREFIX.size() + 32);
  return tail == ".part" || tail == ".copy";
}

ResetPlan plan_reset(const fs::path& dir, bool wipe_transfer_dirs, bool remove_key_file,
                     const std::optional<ResetSummary>& summary) {
  ResetPlan plan;
  auto add_if_present = [](std::vector<fs::path>& list, const fs::path& p) {
    if (present(p)) list.push_back(p);
  };
  if (remove_key_file) {
    add_if_present(plan.key_files, dir / KEYS_CBOR);
    add_if_present(plan.key_files, dir / KEYS_CBOR_TMP);
  } else {
    // The key file itself stays, but its temporary copy goes in either case, here as a leftover.
    add_if_present(plan.leftovers, dir / KEYS_CBOR_TMP);
  }
  // The prefix also matches a backup's unfinished ".tmp" copy. Directories of that name are passed
  // over by present.
  for (auto& p : list_sorted(dir, [](const fs::path& e) {
         return e.filename().string().starts_with("state.db.bak-v") && present(e);
       }))
    plan.leftovers.push_back(std::move(p));
  const fs::path creating = dir / STATE_DB_CREATING;
  for (std::string_view suffix : {"", "-wal", "-shm"}) add_if_present(plan.leftovers, with_suffix(creating, suffix));

  const fs::path db = dir / STATE_DB;
  // Uses lstat_ok rather than present, so even a directory named state.db is listed.
  if (lstat_ok(db)) plan.database.push_back(db);
  add_if_present(plan.database_companions, with_suffix(db, "-wal"));
  add_if_present(plan.database_companions, with_suffix(db, "-shm"));

  // Wiping lists every direct entry of both directories, whatever its name or type, and returns
  // before the search for staging files, so part_files stays empty and recorded directories
  // elsewhere are not visited.
  if (wipe_transfer_dirs) {
    for (std::string_view sub : {INCOMING_DIR, OUTGOING_DIR})
      for (auto& p : list_sorted(dir / sub, [](const fs::path& e) { return lstat_ok(e); }))
        plan.transfer_dir_entries.push_back(std::move(p));
    return plan;
  }
  std::vector<fs::path> search{dir / INCOMING_DIR};
  if (summary) {
    for (const auto& d : summary->search_dirs)
      if (std::none_of(search.begin(), search.end(), [&](const fs::path& s) { return s.compare(d.path) == 0; }))
        search.push_back(d.path);
  } else {
    // Without a summary the recorded directories are unknown; the flag tells the caller that
    // staging files elsewhere may remain.
    plan.only_default_incoming_searched = true;
  }
  for (const auto& d : search) {
    auto staging = list_sorted(d, [](const fs::path& e) {
      struct stat st;
      // Only regular files qualify: a link or directory with a staging name is left out of the
      // plan.
      if (::lstat(e.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
      const std::string name = e.filename().string();
      return unicode::is_valid_utf8(name) && is_staging_file_name(name);
    });
    // Differently written directories can yield the same file: "/d" and "/d/" both list "/d/x",
    // which must enter the plan once.
    for (auto& p : staging)
      if (std::find(plan.part_files.begin(), plan.part_files.end(), p) == plan.part_files.end())
        plan.part_files.push_back(std::move(p));
  }
  return plan;
}

}  // namespace vantor::state
