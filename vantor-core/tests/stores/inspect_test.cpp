// Read-only inspection of a state directory for the device reset.
#include <gtest/gtest.h>

#include <fstream>

#include "state/inspect.hpp"
#include "store_fixture.hpp"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;
using Kind = state::DbInspection::Kind;

TEST(Inspect, ClassifiesWhatStateDbIs) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    Kind want;
    const char* reason;
  };
  // The two plain files sit on either side of the 100-byte SQLite header: 99 bytes count as Torn,
  // while 100 are enough to be judged and found Foreign. A real database with no tables left is
  // Torn too, whatever its user_version, but one with tables and no meta is Foreign. With meta
  // present the version decides: 3 and -1 are Valid, 4 is Newer.
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, Kind::Missing, ""},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, Kind::Foreign, "it is not a regular file"},
      {"symbolic link", [](const fs::path& p) { fs::create_symlink("/etc/hostname", p); }, Kind::Foreign, "it is not a regular file"},
      {"99 bytes", [](const fs::path& p) { write_file(p, std::string(99, 'a')); }, Kind::Torn, ""},
      {"100 zero bytes", [](const fs::path& p) { write_file(p, std::string(100, '\0')); }, Kind::Foreign, "it is not an SQLite database"},
      {"no tables", [](const fs::path& p) { auto c = raw_open(p); exec(c, "CREATE TABLE t(x); DROP TABLE t; PRAGMA user_version = 1"); }, Kind::Torn, ""},
      {"no meta", [](const fs::path& p) { auto c = raw_open(p); exec(c, "CREATE TABLE t(x)"); }, Kind::Foreign, "a database without the brindlex schema"},
      {"version 3", [](const fs::path& p) { auto c = raw_open(p); exec(c, "CREATE TABLE meta(k); PRAGMA user_version = 3"); }, Kind::Valid, ""},
      {"version -1", [](const fs::path& p) { auto c = raw_open(p); exec(c, "CREATE TABLE meta(k); PRAGMA user_version = -1"); }, Kind::Valid, ""},
      {"version 4", [](const fs::path& p) { auto c = raw_open(p); exec(c, "CREATE TABLE meta(k); PRAGMA user_version = 4"); }, Kind::Newer, ""},
      {"damaged", [](const fs::path& p) { write_file(p, std::string("SQLite format 3") + '\0' + std::string(4080, '\x7f')); }, Kind::Damaged, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    DbDir dir;
    k.make(dir.db_path());
    auto r = state::inspect_state_db(dir.path());
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(r->kind, k.want);
    EXPECT_EQ(r->reason, k.reason);
    // An ordinary open may create these files next to the database. Inspection has to leave the
    // directory as it found it.
    EXPECT_FALSE(fs::exists(dir.path() / "state.db-wal"));
    EXPECT_FALSE(fs::exists(dir.path() / "state.db-journal"));
  }
}

TEST(Inspect, UriEscapesEveryReservedByte) {
  // Escaping works byte by byte, so the two UTF-8 bytes of the accented letter become %C3%A9. The
  // slashes stay, while ? and # must be escaped or they would end the path and start a query or
  // fragment, and a bare % would read as an escape.
  EXPECT_EQ(state::immutable_uri("/tmp/Data Files/caf\xC3\xA9\\x?#%.db"),
            "file:/tmp/Data%20Files/caf%C3%A9%5Cx%3F%23%25.db?immutable=1");
  // The explicit length 4 keeps the NUL inside the string; without it the string would end at
  // "/a". A path with a NUL is refused because a C string would be cut there.
  EXPECT_FALSE(state::immutable_uri(std::string("/a\0b", 4)));
}

TEST(Inspect, ReadOnlyOpenOfAPathWithReservedCharacters) {
  TempDir root;
  // Reading the row back through this name shows that the escaped URI leads to the same file
  // raw_open wrote; an unescaped ? or # would cut the path short.
  const auto dir = root.path / "a b#c?\\d%";
  fs::create_directory(dir);
  auto c = raw_open(dir / "state.db");
  exec(c, "CREATE TABLE meta(k); INSERT INTO meta VALUES (1)");
  auto ro = state::open_read_only(dir / "state.db");
  ASSERT_TRUE(ro) << ro.error().fmt();
  EXPECT_EQ(query_int(*ro, "SELECT count(*) FROM meta"), 1);
  EXPECT_FALSE(ro->exec_batch("INSERT INTO meta VALUES (2)"));
}

TEST(Inspect, SummaryReadsWhatThePreviewShows) {
  StoreDb t;
  const auto a = t.pair(1, 5);
  t.exec("INSERT INTO meta VALUES ('display_name', 'desk')");
  t.exec("UPDATE peers SET alias = 'phone' WHERE peer_id = '" + a + "'");
  // Row 0 is receiving with its part in /parts, row 1 is completed, and row 2 is receiving with a
  // part path that has no parent directory. That gives two unfinished transfers. The three rows
  // share /dl, which is listed once, and row 2 adds no directory for its part.
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    t.exec("INSERT INTO incoming_transfers(peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, chunk_size, "
           "part_id, destination_dir, part_path, state, created_at, updated_at, last_activity_at, expires_at) VALUES ('" +
           a + "', randomblob(16), 'f', 1, 1, x'', 1, randomblob(16), '/dl', " +
           (i == 2 ? std::string("'part-without-parent'") : "'/parts/" + n + "'") + ", '" +
           (i == 1 ? "completed" : "receiving") + "', 0, 0, 0, 0)");
  }
  auto s = state::read_reset_summary(t.dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->display_name, "desk");
  EXPECT_TRUE(s->state_key_check);
  ASSERT_EQ(s->peers.size(), 1u);
  EXPECT_EQ(s->peers[0].alias, "phone");
  EXPECT_EQ(s->peers[0].status, "trusted");
  EXPECT_EQ(s->unfinished_transfers, 2u);
  ASSERT_EQ(s->search_dirs.size(), 2u);
  EXPECT_EQ(s->search_dirs[0].path, "/dl");
  EXPECT_TRUE(s->search_dirs[0].from_destination);
  EXPECT_EQ(s->search_dirs[1].path, "/parts");
  EXPECT_FALSE(s->search_dirs[1].from_destination);

  // A display name stored as a blob reads as absent; it does not make the whole summary fail.
  t.exec("UPDATE meta SET value = x'00' WHERE key = 'display_name'");
  s = state::read_reset_summary(t.dir.path());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->display_name);
}

// Overwrites every page that holds `table` or one of its indexes, the way a bad disk
// would: SQLite then calls every read of that table corrupt.
void damage_table(StoreDb& t, const std::string& table) {
  // Moves the logged pages into the main file and empties the log. Otherwise SQLite could still
  // serve an intact copy of a page from the log after the file was overwritten.
  t.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const auto page_size = t.count("PRAGMA page_size");
  std::vector<std::int64_t> roots;
  // tbl_name also matches the table's indexes, and rootpage > 0 leaves out triggers and views,
  // which have no pages. Root pages are enough, since a lookup in a b-tree starts at its root.
  auto st = t.c().prepare("SELECT rootpage FROM sqlite_master WHERE tbl_name = '" + table + "' AND rootpage > 0");
  // ASSERT returns from this helper alone; the calling test carries on after a failure here.
  ASSERT_TRUE(st);
  while (true) {
    auto row = st->step();
    ASSERT_TRUE(row);
    if (!*row) break;
    roots.push_back(*st->column_int64(0));
  }
  ASSERT_FALSE(roots.empty());
  // Opened for both reading and writing, because out alone would truncate the file and lose the
  // intact pages.
  std::fstream f(t.dir.db_path(), std::ios::in | std::ios::out | std::ios::binary);
  const std::string junk(static_cast<std::size_t>(page_size), '\x5a');
  for (auto root : roots) {
    // SQLite counts pages from 1: with 4096-byte pages, page 3 starts at offset 8192.
    f.seekp(static_cast<std::streamoff>((root - 1) * page_size));
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
}

TEST(Inspect, ReadablePartsOfADamagedDatabase) {
  StoreDb t;
  t.pair(1, 5);
  t.exec("INSERT INTO meta VALUES ('display_name', 'desk')");
  damage_table(t, "incoming_transfers");
  EXPECT_FALSE(state::read_reset_summary(t.dir.path()));  // all or nothing
  auto parts = state::read_readable_parts(t.dir.path());
  EXPECT_EQ(parts.display_name, "desk");
  ASSERT_TRUE(parts.peers);
  ASSERT_EQ(parts.peers->size(), 1u);
  EXPECT_EQ((*parts.peers)[0].display_name, "peer");
  EXPECT_FALSE(parts.unfinished_transfers);  // could not be counted: not 0

  // The damage adds up: transfers and peers are both unreadable now, yet the name still comes back
  // because meta lies on other pages.
  damage_table(t, "peers");
  parts = state::read_readable_parts(t.dir.path());
  EXPECT_EQ(parts.display_name, "desk");
  EXPECT_FALSE(parts.peers);  // could not be read: not an empty list

  DbDir unreadable;
  // The 15 characters and the NUL form a valid 16-byte file signature, and 4080 junk bytes fill it
  // up to 4096. The file passes for SQLite at first sight but nothing in it can be read, so each
  // part comes back absent.
  write_file(unreadable.db_path(), std::string("SQLite format 3") + '\0' + std::string(4080, '\x7f'));
  parts = state::read_readable_parts(unreadable.path());
  EXPECT_FALSE(parts.display_name);
  EXPECT_FALSE(parts.peers);
  EXPECT_FALSE(parts.unfinished_transfers);
}

TEST(Inspect, PlanListsWithoutRemoving) {
  DbDir dir;
  const auto d = dir.path();
  for (const char* f : {"keys.cbor", "keys.cbor.tmp", "state.db", "state.db-wal", "state.db.bak-v2", "state.db.creating-shm"})
    write_file(d / f, "x");
  fs::create_directory(d / "state.db.bak-v1");  // a directory of that name is no backup
  fs::create_directories(d / "incoming");
  fs::create_directories(d / "elsewhere");
  // Both letter cases count as hex digits in the 32-digit middle part.
  const std::string staging = ".brindlex-0123456789abcdef0123456789ABCDEF.part";
  write_file(d / "incoming" / staging, "p");
  write_file(d / "incoming" / "plain.txt", "p");
  write_file(d / "elsewhere" / (".brindlex-" + std::string(32, 'a') + ".copy"), "c");

  // With both flags false, keys.cbor.tmp counts as a leftover and no key file is listed. Without a
  // summary the search covers only the default incoming directory, so the .copy file in elsewhere
  // is not found and the plan says so. plain.txt is passed over because its name is not a staging
  // name.
  auto plan = state::plan_reset(d, false, false, std::nullopt);
  EXPECT_EQ(plan.leftovers, (std::vector<fs::path>{d / "keys.cbor.tmp", d / "state.db.bak-v2", d / "state.db.creating-shm"}));
  EXPECT_TRUE(plan.key_files.empty());
  EXPECT_EQ(plan.database, std::vector<fs::path>{d / "state.db"});
  EXPECT_EQ(plan.database_companions, std::vector<fs::path>{d / "state.db-wal"});
  EXPECT_EQ(plan.part_files, std::vector<fs::path>{d / "incoming" / staging});
  EXPECT_TRUE(plan.only_default_incoming_searched);

  state::ResetSummary summary;
  // Naming elsewhere as a search directory brings in its .copy file: one part file from incoming
  // plus this one makes 2.
  summary.search_dirs.push_back({d / "elsewhere", true});
  // The second flag brings in the key files, and keys.cbor.tmp is now listed among them.
  plan = state::plan_reset(d, false, true, summary);
  EXPECT_EQ(plan.key_files, (std::vector<fs::path>{d / "keys.cbor", d / "keys.cbor.tmp"}));
  EXPECT_EQ(plan.part_files.size(), 2u);
  EXPECT_FALSE(plan.only_default_incoming_searched);

  // With the first flag the contents of incoming are listed as they are, plain.txt included. The
  // staging file is one of those two entries, so part_files stays empty and nothing is listed
  // twice.
  plan = state::plan_reset(d, true, false, state::ResetSummary{});
  EXPECT_EQ(plan.transfer_dir_entries.size(), 2u);
  EXPECT_TRUE(plan.part_files.empty());
  // After three plans the files are still there: planning does not delete.
  for (const char* f : {"keys.cbor", "state.db", "state.db-wal", "state.db.bak-v2"}) EXPECT_TRUE(fs::exists(d / f)) << f;
}

// Each refused name breaks one rule: 31 digits, a digit that is not hex, a wrong first character,
// a wrong ending. The last two keep the right length, so the text itself has to be compared.
TEST(Inspect, StagingNames) {
  EXPECT_TRUE(state::is_staging_file_name(".brindlex-" + std::string(32, 'F') + ".part"));
  EXPECT_FALSE(state::is_staging_file_name(".brindlex-" + std::string(31, 'F') + ".part"));
  EXPECT_FALSE(state::is_staging_file_name(".brindlex-" + std::string(32, 'g') + ".part"));
  EXPECT_FALSE(state::is_staging_file_name("xbrindlex-" + std::string(32, 'a') + ".part"));
  EXPECT_FALSE(state::is_staging_file_name(".brindlex-" + std::string(32, 'a') + ".tmpx"));
}

}  // namespace
}  // namespace vantor::testing
