// Opening, creating and migrating state.db on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "crypto/seal.hpp"
#include "db_fixture.hpp"
#include "keystore/device_keys.hpp"
#include "state/db_files.hpp"
#include "state/inspect.hpp"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;
using state::StateErrc;

// Drives the opening of state.db on real files and judges it by error codes and by what the disk
// holds afterwards. Typically a test builds a file through a raw connection or as plain bytes,
// lets that connection close, opens the directory under a chosen key, and reads the result back.
// The closing matters, since SQLite keeps recent rows in a log beside the file while a connection
// is open. Keys are told apart by a fill byte, and the sealed value made here ties a hand-built
// database to one of them. Later tests cover rename retries on a fake clock and file locks seen
// from a child process.
Bytes sealed_check(std::uint8_t key_fill) {
  return *crypto::seal_secret(key_of(key_fill).reveal(), "meta", "value", "state_key_check",
                              as_bytes(crypto::STATE_KEY_CHECK_TEXT));
}

// A database of the given version holding one peer, with a check value under key 7.
void make_old_db(const fs::path& p, int version, bool with_check = true) {
  // The version decides which schema steps run and is then stamped on the file. Asking for 3 gives
  // the tables of version 2 stamped as 3, which is enough for the cases that are refused over
  // their check value.
  auto c = raw_open(p);
  exec(c, SCHEMA_V1);
  if (version >= 2) exec(c, V2_STEP);
  exec(c, insert_peer_sql('a', 1));
  if (with_check) {
    auto st = c.prepare("INSERT INTO meta(key, value) VALUES ('state_key_check', ?1)");
    ASSERT_TRUE(st->bind(1, sealed_check(7)));
    ASSERT_TRUE(st->execute());
  }
  exec(c, "PRAGMA user_version = " + std::to_string(version));
}

// Call this only while this process has no connection to the file: on POSIX, closing any
// descriptor of a file drops all the record locks the process holds on it.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OpenStateDb, CreatesAPrivateDatabaseAndNothingElse) {
  DbDir dir;
  auto db = state::open_state_db(dir.path(), key_of(7));
  ASSERT_TRUE(db) << db.error().fmt();
  EXPECT_EQ(db->connection.cache_capacity(), 128u);
  EXPECT_TRUE(state::verify_state_key(*db));
  // While the engine's connection is open the WAL companions exist, all private.
  for (const char* name : {"state.db", "state.db-wal", "state.db-shm"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(file_mode(dir.path() / name), 0600u);
  }
  for (const char* name : {"state.db.creating", "state.db.creating-wal", "state.db.creating-shm"})
    EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  // Foreign key enforcement is a setting of each connection, not of the file, so it has to be
  // asked of the opened handle; a raw connection would not show it.
  EXPECT_EQ(query_text(db->connection, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(db->connection, "PRAGMA foreign_keys"), 1);
}

TEST(OpenStateDb, ReopensWithTheSameKeyAndRefusesAnother) {
  DbDir dir;
  { ASSERT_TRUE(state::open_state_db(dir.path(), key_of(7))); }
  {
    // The handle lives in its own block, so the database is closed again before the other key is
    // tried.
    auto again = state::open_state_db(dir.path(), key_of(7));
    ASSERT_TRUE(again) << again.error().fmt();
    exec(again->connection, insert_peer_sql('a', 1));
  }
  auto other = state::open_state_db(dir.path(), key_of(8));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), StateErrc::StateKeyMismatch);
  // A raw connection needs no key, so it can count the rows after the refusal.
  auto c = raw_open(dir.db_path());
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM peers"), 1);  // a refused key changes nothing
}

TEST(OpenStateDb, LeftoverCreationIsRemovedAndTheGoodDatabaseKept) {
  DbDir dir;
  { auto db = state::open_state_db(dir.path(), key_of(7)); exec(db->connection, insert_peer_sql('a', 1)); }
  for (const char* name : {"state.db.creating", "state.db.creating-wal", "state.db.creating-shm"})
    write_file(dir.path() / name, "junk");
  auto db = state::open_state_db(dir.path(), key_of(7));
  ASSERT_TRUE(db) << db.error().fmt();
  // The one peer shows that the old file was kept; a database created anew would have none.
  EXPECT_EQ(query_int(db->connection, "SELECT count(*) FROM peers"), 1);
  for (const char* name : {"state.db.creating", "state.db.creating-wal", "state.db.creating-shm"})
    EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
}

TEST(OpenStateDb, RebuildsFilesThatHoldNothingWorthKeeping) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // None of these files holds a row of state, which is what allows them to be replaced, whatever
  // version they carry.
  const Case cases[] = {
      {"zero bytes", [](const fs::path& p) { write_file(p, ""); }},
      {"99 bytes of text", [](const fs::path& p) { write_file(p, std::string(99, 'x')); }},
      {"database without tables", [](const fs::path& p) { auto c = raw_open(p); exec(c, "PRAGMA user_version = 2"); exec(c, "CREATE TABLE t(x); DROP TABLE t;"); }},
      {"schema without state or check value", [](const fs::path& p) { auto c = raw_open(p); exec(c, SCHEMA_V1); exec(c, "PRAGMA user_version = 1"); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    DbDir dir;
    // The maker's connection is local to it and has closed by the time the database is opened.
    k.make(dir.db_path());
    auto db = state::open_state_db(dir.path(), key_of(9));
    ASSERT_TRUE(db) << db.error().fmt();
    EXPECT_EQ(query_int(db->connection, "PRAGMA user_version"), 3);
    EXPECT_EQ(query_int(db->connection, "SELECT count(*) FROM meta"), 1);
    // The last case is stamped version 1, and migrating such a file would leave this backup. Its
    // absence shows that the file was rebuilt instead.
    EXPECT_FALSE(fs::exists(dir.path() / "state.db.bak-v1"));
  }
}

TEST(OpenStateDb, RefusesAndLeavesUntouched) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    StateErrc want;
    // An empty text means that only the error code is compared.
    std::string want_text;
    bool bytes_untouched = true;  // a key check opens the file for writing first
  };
  const Case cases[] = {
      {"newer version without state", [](const fs::path& p) { auto c = raw_open(p); exec(c, "CREATE TABLE meta(key); PRAGMA user_version = 4"); },
       StateErrc::NewerState, "state.db schema version 4 is newer than supported version 3"},
      {"another program's database", [](const fs::path& p) { auto c = raw_open(p); exec(c, "CREATE TABLE songs(title)"); },
       StateErrc::ForeignState, "state.db is not a brindlex database (a database without the brindlex schema); move the file away"},
      {"peers without a check value", [](const fs::path& p) { make_old_db(p, 3, false); },
       StateErrc::StateKeyMismatch, "", false},
      {"check value sealed under another key", [](const fs::path& p) {
         // Built without its own check value, so that the row inserted below is the only one under
         // that key.
         make_old_db(p, 3, false);
         auto c = raw_open(p);
         auto st = c.prepare("INSERT INTO meta VALUES ('state_key_check', ?1)");
         // Sealed with fill 8, while the test opens with fill 7.
         ASSERT_TRUE(st->bind(1, sealed_check(8)));
         ASSERT_TRUE(st->execute());
       }, StateErrc::StateKeyMismatch, "", false},
      {"check value stored as text", [](const fs::path& p) {
         make_old_db(p, 3, false);
         auto c = raw_open(p);
         // A readable text where a sealed blob belongs must give the same error as a wrong key,
         // not a database error.
         exec(c, "INSERT INTO meta VALUES ('state_key_check', 'vantor-state-ok')");
       }, StateErrc::StateKeyMismatch, "", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    DbDir dir;
    k.make(dir.db_path());
    // Comparing hashes keeps the whole file out of the failure message.
    const auto before = std::hash<std::string>{}(file_bytes(dir.db_path()));
    auto db = state::open_state_db(dir.path(), key_of(7));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().code(), k.want);
    if (!k.want_text.empty()) {
      EXPECT_EQ(db.error().fmt(), k.want_text);
    }
    if (k.bytes_untouched) {
      EXPECT_EQ(std::hash<std::string>{}(file_bytes(dir.db_path())), before);
    }
    if (!k.bytes_untouched) {
      auto c = raw_open(dir.db_path());
      // Each case with this flag off was built by make_old_db, which inserts exactly one peer.
      EXPECT_EQ(query_int(c, "SELECT count(*) FROM peers"), 1);
    }
  }
}

TEST(OpenStateDb, NotADatabaseIsExplainedByItsHeader) {
  // Long enough to be refused and kept, whereas the 99 bytes of text in the rebuilding test are
  // replaced.
  const std::string text(200, 't');
  // The SQLite header followed by garbage.
  const std::string damaged = std::string("SQLite format 3") + '\0' + std::string(4080, '\x7f');
  const std::string foreign_text =
      "state.db is not a brindlex database (it is not an SQLite database); move the file away";
  struct Case {
    const char* name;
    const std::string* content;
    bool linked;  // state.db is a link to the file
    StateErrc want;
  };
  const Case cases[] = {
      {"text", &text, false, StateErrc::ForeignState},
      {"damaged", &damaged, false, StateErrc::StateDamaged},
      {"linked text", &text, true, StateErrc::ForeignState},
      {"linked damaged", &damaged, true, StateErrc::StateDamaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DbDir dir;
    if (c.linked) {
      write_file(dir.path() / "elsewhere", *c.content);
      fs::create_symlink(dir.path() / "elsewhere", dir.db_path());
    } else {
      write_file(dir.db_path(), *c.content);
    }
    auto r = state::open_state_db(dir.path(), key_of(7));
    ASSERT_FALSE(r);
    // The open reports both contents alike, as SQLite's "not a database" error. Only the
    // explanation below tells a foreign file from a damaged one, by looking at the header, and it
    // has to follow a link to do so.
    ASSERT_EQ(r.error().code(), StateErrc::Database);
    EXPECT_EQ(r.error().db_error()->primary_code(), state::SQLITE_CODE_NOTADB);
    auto explained = state::explain_open_failure(dir.path(), r.error());
    EXPECT_EQ(explained.code(), c.want);
    if (c.want == StateErrc::ForeignState) {
      EXPECT_EQ(explained.fmt(), foreign_text);
    }
  }
}

TEST(OpenStateDb, DirectoryIsNotARegularFile) {
  DbDir dir;
  fs::create_directory(dir.db_path());
  auto r = state::open_state_db(dir.path(), key_of(7));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), StateErrc::ForeignState);
  EXPECT_EQ(r.error().fmt(), "state.db is not a brindlex database (it is not a regular file); move the file away");
  EXPECT_TRUE(fs::is_directory(dir.db_path()));
}

TEST(OpenStateDb, TruncatedDatabaseFailsWithoutBeingReplaced) {
  DbDir dir;
  {
    auto db = state::open_state_db(dir.path(), key_of(7));
    // The letter serves as both arguments, giving 26 distinct peers.
    for (char c = 'a'; c <= 'z'; ++c) exec(db->connection, insert_peer_sql(c, c));
  }
  // The block above has closed the last connection, which moves the log's rows into state.db.
  // Otherwise the log could still supply the pages that are cut off below.
  const auto size = fs::file_size(dir.db_path());
  // Makes sure the cut removes real content: above 8192 bytes there are more than two pages of
  // 4096.
  ASSERT_GT(size, 8192u);
  fs::resize_file(dir.db_path(), 4096 + 100);  // page 1 whole, the rest cut off mid-page
  auto db = state::open_state_db(dir.path(), key_of(7));
  // Either outcome is accepted, a failed open or a failed read. What must not happen is a count of
  // all 26 peers, as if nothing were missing.
  if (db) {
    // SQLite may still read page 1; the cut pages then fail on first use.
    auto n = db->connection.prepare("SELECT count(*) FROM peers");
    // The call inside decltype is never run; it only names the result type, so that a failed
    // prepare can be carried on as a failed step.
    auto row = n ? n->step() : decltype(n->step())(unexpected(n.error()));
    EXPECT_FALSE(row && *row && n->column_int64(0).value_or(0) == 26);
  } else {
    EXPECT_TRUE(db.error().code() == StateErrc::Database || db.error().code() == StateErrc::StateKeyMismatch)
        << db.error().fmt();
  }
  // Still 4196 bytes, so the file was neither rebuilt nor extended.
  EXPECT_EQ(fs::file_size(dir.db_path()), 4096u + 100u);
}

TEST(Migrate, VersionTwoIsBackedUpThenUpgraded) {
  DbDir dir;
  make_old_db(dir.db_path(), 2);
  // Dereferencing the pointer gives an lvalue to pass on, and the connection lives only to the end
  // of this statement, so it is closed before the migration.
  exec(*std::make_unique<store::Connection>(raw_open(dir.db_path())),
       "INSERT INTO relays(url, access_token_enc, shared, added_at) VALUES ('wss://r', x'', 0, 5)");
  write_file(dir.path() / "state.db.bak-v1", "old backup");
  write_file(dir.path() / "state.db.bak-v2.tmp", "stray copy");
  auto db = state::open_state_db(dir.path(), key_of(7));
  ASSERT_TRUE(db) << db.error().fmt();
  EXPECT_EQ(query_int(db->connection, "PRAGMA user_version"), 3);
  EXPECT_EQ(query_int(db->connection, "SELECT provisioned FROM relays"), 0);
  // Asking for the type tells a real NULL from a zero or an empty text.
  EXPECT_EQ(query_text(db->connection, "SELECT typeof(token_expires_at) FROM relays"), "null");

  EXPECT_FALSE(fs::exists(dir.path() / "state.db.bak-v1"));
  EXPECT_FALSE(fs::exists(dir.path() / "state.db.bak-v2.tmp"));
  const auto backup = dir.path() / "state.db.bak-v2";
  ASSERT_TRUE(fs::exists(backup));
  EXPECT_EQ(file_mode(backup), 0600u);
  auto b = raw_open(backup);
  // The copy has to show the state before the upgrade: the old version number, the peer, and the
  // relays table with its five columns.
  EXPECT_EQ(query_int(b, "PRAGMA user_version"), 2);
  EXPECT_EQ(query_int(b, "SELECT count(*) FROM peers"), 1);
  EXPECT_EQ(query_int(b, "SELECT count(*) FROM pragma_table_info('relays')"), 5);
}

TEST(Migrate, DirectoryNamedLikeABackupIsLeftAlone) {
  DbDir dir;
  make_old_db(dir.db_path(), 2);
  fs::create_directory(dir.path() / "state.db.bak-v1");
  // The file inside matters: removing a directory fails by itself while it has content. The empty
  // bak-v0 directory below covers the other half, since a plain remove would delete it.
  write_file(dir.path() / "state.db.bak-v1" / "inside", "kept");
  fs::create_directory(dir.path() / "state.db.bak-v0");
  auto db = state::open_state_db(dir.path(), key_of(7));
  ASSERT_TRUE(db) << db.error().fmt();
  EXPECT_EQ(query_int(db->connection, "PRAGMA user_version"), 3);
  EXPECT_TRUE(fs::exists(dir.path() / "state.db.bak-v1" / "inside"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "state.db.bak-v0"));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "state.db.bak-v2"));
}

TEST(Migrate, VersionOnePassesBothStepsWithOneBackup) {
  DbDir dir;
  make_old_db(dir.db_path(), 1);
  auto db = state::open_state_db(dir.path(), key_of(7));
  ASSERT_TRUE(db) << db.error().fmt();
  EXPECT_EQ(query_int(db->connection, "PRAGMA user_version"), 3);
  EXPECT_EQ(query_text(db->connection, "SELECT typeof(platform) FROM peers"), "null");
  int backups = 0;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("state.db.bak-v")) ++backups;
  // The backup is named after the version the file started from, so passing through version 2 on
  // the way to 3 must not add a bak-v2.
  EXPECT_EQ(backups, 1);
  EXPECT_TRUE(fs::exists(dir.path() / "state.db.bak-v1"));
}

TEST(Migrate, VersionZeroWithStateGetsNoBackupAndAFailedStepRollsBack) {
  DbDir dir;
  make_old_db(dir.db_path(), 2);
  // Leaves the tables of version 2 under the number 0, so that the migration starts from the
  // beginning and meets a schema that is already ahead of it.
  exec(*std::make_unique<store::Connection>(raw_open(dir.db_path())), "PRAGMA user_version = 0");
  auto db = state::open_state_db(dir.path(), key_of(7));
  ASSERT_FALSE(db);  // the step to version 2 finds its column already there
  EXPECT_EQ(db.error().code(), StateErrc::Database);
  auto c = raw_open(dir.db_path());
  // The version number is part of the database and follows its transactions, so an unchanged 0
  // shows the rollback.
  EXPECT_EQ(query_int(c, "PRAGMA user_version"), 0);
  EXPECT_FALSE(fs::exists(dir.path() / "state.db.bak-v0"));
}

TEST(OpenInMemory, ReleasesTheFileAndLeavesTheKey) {
  DbDir dir;
  auto db = state::open_state_db(dir.path(), key_of(7));
  ASSERT_TRUE(db);
  ASSERT_TRUE(state::open_in_memory(*db));
  // The same handle now points to an empty database, so the statement fails for want of the table.
  auto st = db->connection.prepare("SELECT count(*) FROM peers");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), StateErrc::Database);
  // Fill byte 7 is still there, so the key outlives the change of connection.
  EXPECT_EQ(db->key()[0], 7);
  EXPECT_FALSE(fs::exists(dir.path() / "state.db-wal"));  // the last connection closed
  EXPECT_TRUE(state::remove_db_files(dir.db_path()));
}

TEST(RenameWithRetry, BacksOffOnRefusalsUntilTenSeconds) {
  std::vector<int> sleeps;
  auto clock = std::chrono::steady_clock::time_point{};
  state::RenameOps ops{
      [](const fs::path&, const fs::path&) { return EACCES; },
      [&](std::chrono::milliseconds d) { sleeps.push_back(static_cast<int>(d.count())); clock += d; },
      [&] { return clock; },
  };
  auto r = state::rename_with_retry("a", "b", ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error()->os_code, EACCES);
  ASSERT_GE(sleeps.size(), 8u);
  // The wait doubles from 10 to 320, and the next step, 640, is capped at 500.
  EXPECT_EQ(std::vector<int>(sleeps.begin(), sleeps.begin() + 8), (std::vector<int>{10, 20, 40, 80, 160, 320, 500, 500}));
  EXPECT_GE(clock - std::chrono::steady_clock::time_point{}, std::chrono::seconds(10));
  // The waits up to 320 add up to 630 ms. With steps of 500 after that, 18 of them reach 9630 and
  // a nineteenth 10130, so the limit is passed by less than one step.
  EXPECT_LT(clock - std::chrono::steady_clock::time_point{}, std::chrono::milliseconds(10500));

  int calls = 0;
  // A second call would succeed, so the failure and the count of 1 together show that a missing
  // file is not retried.
  ops.rename = [&](const fs::path&, const fs::path&) { return ++calls == 1 ? ENOENT : 0; };
  auto once = state::rename_with_retry("a", "b", ops);
  ASSERT_FALSE(once);
  EXPECT_EQ(calls, 1);
  calls = 0;
  // Two refusals, then success on the third call. The fake clock already stands past ten seconds
  // here, so the limit has to be counted from the start of each call.
  ops.rename = [&](const fs::path&, const fs::path&) { return ++calls < 3 ? EPERM : 0; };
  EXPECT_TRUE(state::rename_with_retry("a", "b", ops));
}

}  // namespace
}  // namespace vantor::testing

namespace vantor::testing {
namespace {

TEST(ClassifyStateDb, DirectoryIsNotARegularFile) {
  DbDir dir;
  std::filesystem::create_directory(dir.db_path());
  // Classification takes no key, yet it must refuse with the same text as the open does.
  auto r = state::classify_state_db(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "state.db is not a brindlex database (it is not a regular file); move the file away");
  EXPECT_TRUE(std::filesystem::is_directory(dir.db_path()));
}

}  // namespace
}  // namespace vantor::testing

namespace vantor::testing {
namespace {

// Whether another process sees a POSIX lock anywhere on the file: asked from a child,
// since F_GETLK never reports the asking process's own locks.
bool other_process_sees_a_lock(const std::filesystem::path& p) {
  // The child's exit status carries the answer: 0 for no lock, 1 for a lock, 2 when it could not
  // ask. It leaves through _exit, so no exit handlers run and no buffered output inherited from
  // the parent is written twice.
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl {};
    // A write lock conflicts with shared and exclusive locks alike, so either kind is reported.
    // The zeroed start and length cover the whole file, however long it is.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_GETLK, &fl) != 0) ::_exit(2);
    ::_exit(fl.l_type == F_UNLCK ? 0 : 1);
  }
  int status = 0;
  // Failing to ask counts as seeing no lock, which makes the callers' expectations fail instead of
  // passing unproven.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return false;
  EXPECT_NE(WEXITSTATUS(status), 2);
  return WEXITSTATUS(status) == 1;
}

TEST(DbFiles, LookingAtTheHeaderKeepsTheEnginesLocks) {
  DbDir dir;
  auto db = state::open_state_db(dir.path(), key_of(7));
  ASSERT_TRUE(db) << db.error().fmt();
  // The read makes SQLite take its lock on the file; without it there might be nothing to lose
  // below.
  ASSERT_EQ(query_int(db->connection, "SELECT count(*) FROM peers"), 0);
  ASSERT_TRUE(other_process_sees_a_lock(dir.db_path()));

  // Opening and closing state.db in the ordinary way would drop the engine's locks without any
  // error, as POSIX ties them to the process and not to the descriptor. Hence the question is
  // repeated after each look at the file.
  EXPECT_TRUE(state::is_sqlite_file(dir.db_path()));
  EXPECT_TRUE(other_process_sees_a_lock(dir.db_path()));
  auto inspected = state::inspect_state_db(dir.path());
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->kind, state::DbInspection::Kind::Valid);
  EXPECT_TRUE(other_process_sees_a_lock(dir.db_path()));
  EXPECT_EQ(query_int(db->connection, "SELECT count(*) FROM peers"), 0);
}

TEST(DbFiles, HeaderCheckOfOtherFiles) {
  DbDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool want;
  };
  // The signature is 16 bytes including its closing zero, so 15 bytes fail and 16 pass with
  // nothing behind them. The fifo has no writer, and an ordinary blocking open for reading would
  // hang on it.
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, false},
      {"15 header bytes", [](const fs::path& p) { write_file(p, "SQLite format 3"); }, false},
      {"header only", [](const fs::path& p) { write_file(p, std::string("SQLite format 3") + '\0'); }, true},
      {"text", [](const fs::path& p) { write_file(p, std::string(100, 't')); }, false},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each case, since the makers leave files, a directory and a fifo behind.
    const auto p = dir.path() / ("f" + std::to_string(n++));
    c.make(p);
    EXPECT_EQ(state::is_sqlite_file(p), c.want);
  }
}

}  // namespace
}  // namespace vantor::testing
