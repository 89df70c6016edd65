/*
 * Runs reset_device and preview against a Device fixture: a state directory on disk plus a key
 * store, which a test fills, damages or leaves bare before it builds the options. The confirmation
 * is derived from those same options, so the two agree unless a test alters one. The outcome is
 * read from the returned result or error, from the files left behind and from the key entries
 * still in the store. A crash_hook gets a step number at points along a reset and stops it by
 * returning true, which is how removal order and a second run are tested. The last two tests
 * create a real database through open_state_dir instead of calling populate.
 */
#include <gtest/gtest.h>

#include "device_fixture.hpp"
#include "state/claim.hpp"
#include "state/db_files.hpp"

#include <algorithm>
#include <fstream>

namespace vantor::reset {
namespace {

using testing::Device;
using testing::present;
using testing::STAGING;
using vantor::testing::same;
using vantor::testing::secret_of;
using vantor::testing::write_file;
namespace fs = std::filesystem;

TEST(ResetDevice, RefusesAnUnconfirmedFormWithoutTouchingAnything) {
  Device d(StoreKind::file);
  d.populate();
  auto o = d.options();
  // The unary plus turns each lambda into a plain function pointer. Without it the three closures
  // have three different types and the braced list has no common element type to loop over.
  for (auto tweak : {+[](ResetConfirmation& c) { c.keep_identity = true; },
                     +[](ResetConfirmation& c) { c.store = StoreKind::os; },
                     +[](ResetConfirmation& c) { c.state_dir /= "other"; }}) {
    // A fresh matching confirmation for each tweak, so a single differing field has to be enough
    // for the refusal.
    auto c = Device::confirm(o);
    tweak(c);
    auto r = reset_device(o, c, d.reader());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), state::ResetError::Kind::NotConfirmed);
  }
  EXPECT_FALSE(present(d.dir / "engine.lock"));  // no lock was taken
  EXPECT_TRUE(present(d.dir / "state.db"));
  EXPECT_TRUE(d.entry(keystore::Entry::identity));
}

TEST(ResetDevice, RefusesWhileAnEngineHoldsTheDirectory) {
  Device d(StoreKind::file);
  d.populate();
  // The result stays in scope until the test ends, so the directory is still held when
  // reset_device runs.
  auto engine = state::lock_engine_file(d.dir);
  ASSERT_TRUE(engine);
  auto o = d.options();
  auto r = reset_device(o, Device::confirm(o), d.reader());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "another engine instance owns the state directory");
  EXPECT_TRUE(present(d.dir / "state.db"));
  EXPECT_TRUE(d.entry(keystore::Entry::state_key));
}

TEST(ResetDevice, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    StoreKind kind;
    bool keep;
    std::function<void(Device&)> arrange;
    ResetRefusal::Kind want;
  };
  // Each row arranges the one condition that must be refused, and names the refusal kind expected
  // for it.
  const std::vector<Case> cases{
      {"unnamed OS store beside a key file", StoreKind::os, false,
       [](Device& d) { write_file(d.dir / "keys.cbor", std::string(73, 'k')); }, ResetRefusal::Kind::KeyFileWithOsStore},
      {"OS entries but no state.db", StoreKind::os, false,
       [](Device& d) { d.platform->values["identity"] = std::string(64, 'a'); },
       ResetRefusal::Kind::OsEntryWithoutStateDb},
      {"state.db is a directory", StoreKind::file, false,
       [](Device& d) {
         fs::create_directory(d.dir / "state.db");
         fs::permissions(d.dir / "state.db", fs::perms::owner_all);  // private, so the directory check passes
       },
       ResetRefusal::Kind::ForeignStateDb},
      {"keep identity without one", StoreKind::file, true, [](Device& d) { write_file(d.dir / "state.db", "x"); },
       ResetRefusal::Kind::IdentityNotKeepable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // populate() is not called here, so what arrange writes is the only content and no other
    // condition can cause the refusal.
    Device d(c.kind);
    c.arrange(d);
    auto o = d.options(c.keep);
    auto r = reset_device(o, Device::confirm(o), d.reader());
    ASSERT_FALSE(r);
    // Checked before the next line dereferences it: an error need not carry a refusal, and fmt()
    // then shows what came instead.
    ASSERT_TRUE(r.error().refusal()) << r.error().fmt();
    EXPECT_EQ(r.error().refusal()->kind, c.want);
    // The first letter is left out so that the match holds whether the sentence starts with a
    // capital or not.
    EXPECT_NE(r.error().fmt().find("othing was changed"), std::string::npos);
  }
  // The same key file directory, reset through the file store.
  Device d(StoreKind::file);
  d.populate();
  auto o = d.options();
  auto r = reset_device(o, Device::confirm(o), d.reader());
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_FALSE(present(d.dir / "keys.cbor"));
  // A key file that is itself the chosen store is reported by its bare name and comes first. When
  // it merely lies beside a named OS store, as in the full reset below, it is reported by its full
  // path.
  EXPECT_EQ(r->removed.front(), "keys.cbor");
}

// An empty directory is a success with nothing_to_reset set, not an error, and before_change must
// not be called because no change follows.
TEST(ResetDevice, NothingToResetInAnEmptyDirectory) {
  Device d(StoreKind::os);
  auto o = d.options();
  bool touched = false;
  o.before_change = [&] { touched = true; };
  auto r = reset_device(o, Device::confirm(o), d.reader());
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_TRUE(r->nothing_to_reset);
  EXPECT_FALSE(touched);
}

TEST(ResetDevice, FullResetRemovesEverythingInOrder) {
  Device d(StoreKind::os);
  d.populate();
  write_file(d.dir / "keys.cbor", std::string(73, 'k'));
  auto o = d.options();
  o.os_named = true;  // the user named the OS store: the key file beside it goes too
  std::vector<int> steps;
  // Returning false lets the reset go on, so this hook only records which points were passed.
  o.crash_hook = [&](int step) {
    steps.push_back(step);
    return false;
  };
  auto r = reset_device(o, Device::confirm(o), d.reader());
  ASSERT_TRUE(r) << r.error().fmt();
  // Point 2 is missing because it belongs to the form that keeps the identity. Point 6 is missing
  // because it comes up when a damaged database is moved aside.
  EXPECT_EQ(steps, (std::vector<int>{0, 1, 3, 4, 5}));
  // The order matters as much as the contents. Key entries go first, then the leftover key file,
  // the backup and the staging file, and state.db goes before its -wal and -shm. A cut at any
  // later point therefore leaves a database whose keys are already gone.
  const std::vector<std::string> want{
      "identity, state-key",
      (d.dir / "keys.cbor").string(),
      (d.dir / "state.db.bak-v2").string(),
      (d.dir / "incoming" / STAGING).string(),
      (d.dir / "state.db").string(),
      (d.dir / "state.db-wal").string(),
      (d.dir / "state.db-shm").string(),
  };
  EXPECT_EQ(r->removed, want);
  EXPECT_TRUE(d.platform->values.empty());
  EXPECT_TRUE(present(d.dir / "incoming" / "photo.jpg"));  // not a staging file: kept
  EXPECT_TRUE(present(d.dir / "outgoing" / "note"));
}

TEST(ResetDevice, KeepIdentityReplacesOnlyTheStateKey) {
  Device d(StoreKind::file);
  d.populate();
  auto o = d.options(true);
  auto r = reset_device(o, Device::confirm(o), d.reader());
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ(r->removed.front(), "state-key (replaced)");
  // populate() stores secret 1 as the identity and secret 2 as the state key. The identity has to
  // come through unchanged, while the state key must exist and differ from secret 2.
  EXPECT_EQ(r->fingerprint, identity_fingerprint(secret_of(1)));
  EXPECT_TRUE(same(*d.entry(keystore::Entry::identity), secret_of(1)));
  auto key = d.entry(keystore::Entry::state_key);
  ASSERT_TRUE(key);
  EXPECT_FALSE(same(*key, secret_of(2)));
  EXPECT_FALSE(present(d.dir / "state.db"));
  EXPECT_FALSE(present(d.dir / "keys.cbor.tmp"));
}

// The prefix also matches the -wal and -shm of a kept copy, so one damaged database can count as
// three paths. Directory iteration has no defined order, hence the sort.
std::vector<fs::path> damaged_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("state.db.damaged-")) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened gives an empty
// string, not an error.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A damaged state.db may hold what its owner wants back: both forms keep it, and its
// -wal and -shm, under a new name instead of deleting it; a second one gets its own.
TEST(ResetDevice, DamagedDatabaseIsMovedAsideNotDeleted) {
  // The NUL is appended as a char because a string literal passed as a C string would end at it.
  // Together this makes 15 + 1 + 4080 = 4096 bytes: a correct SQLite header followed by junk.
  const std::string damaged_bytes = std::string("SQLite format 3") + '\0' + std::string(4080, '\x7f');
  struct Case {
    const char* name;
    StoreKind kind;
    bool keep;
    bool unreadable_table;  // a database that opens but whose summary cannot be read
  };
  const Case cases[] = {
      {"full form, SQLite cannot read it", StoreKind::file, false, false},
      {"keep identity, a table cannot be read", StoreKind::os, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d(c.kind);
    std::vector<std::string> kept_as;
    // Both rounds use the same directory: the second populate() puts a new database beside the
    // copy kept in the first round, so a reused name would overwrite that copy.
    for (int round = 0; round < 2; ++round) {
      d.populate();
      if (c.unreadable_table) {
        d.fake_db = true;
        d.summary.reset();
      } else {
        // The sidecars are removed so that this case keeps the database file alone; the checks on
        // the suffixed names below rely on it.
        for (const char* f : {"state.db-wal", "state.db-shm"}) fs::remove(d.dir / f);
        write_file(d.dir / "state.db", damaged_bytes);
      }
      auto o = d.options(c.keep);
      o.os_named = true;
      auto p = preview(o, d.reader());
      ASSERT_TRUE(p) << p.error().fmt();
      // The preview still calls a database Valid when it opens but its summary cannot be read. The
      // reset must move it aside all the same, so DbState alone does not decide between deleting
      // and keeping.
      EXPECT_EQ(p->db, c.unreadable_table ? DbState::Valid : DbState::Damaged);
      auto r = reset_device(o, Device::confirm(o), d.reader());
      ASSERT_TRUE(r) << r.error().fmt();
      ASSERT_TRUE(r->damaged_kept_as);
      kept_as.push_back(*r->damaged_kept_as);
      // A kept database is reported through damaged_kept_as and must not be listed as removed as
      // well.
      EXPECT_EQ(std::find(r->removed.begin(), r->removed.end(), (d.dir / "state.db").string()), r->removed.end());
      for (const char* f : {"state.db", "state.db-wal", "state.db-shm"}) EXPECT_FALSE(present(d.dir / f)) << f;
      const fs::path kept(*r->damaged_kept_as);
      EXPECT_EQ(kept.parent_path(), d.dir);
      EXPECT_EQ(read_text(kept), c.unreadable_table ? "x" : damaged_bytes);
      EXPECT_EQ(present(state::with_suffix(kept, "-wal")), c.unreadable_table);
      EXPECT_EQ(present(state::with_suffix(kept, "-shm")), c.unreadable_table);
    }
    EXPECT_NE(kept_as[0], kept_as[1]);
    const auto copies = damaged_copies(d.dir);
    // Two rounds with three files each give 6; two rounds with the database file alone give 2.
    EXPECT_EQ(copies.size(), c.unreadable_table ? 6u : 2u);
  }
}

// Cut short while moving a damaged database aside: its -wal and -shm are already gone,
// so no later fresh state.db finds an old log beside it, and the next run finishes.
TEST(ResetDevice, DamagedDatabaseLeavesItsLogFirst) {
  Device d(StoreKind::file);
  d.populate();
  d.fake_db = true;
  d.summary.reset();
  auto o = d.options();
  // Point 6 lies between moving the sidecars and moving state.db itself, as the checks below show.
  // This is the reverse of an ordinary removal, where state.db goes before its sidecars.
  o.crash_hook = [](int step) { return step == 6; };
  auto first = reset_device(o, Device::confirm(o), d.reader());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().fmt(), "simulated crash");
  EXPECT_TRUE(present(d.dir / "state.db"));
  for (const char* f : {"state.db-wal", "state.db-shm"}) EXPECT_FALSE(present(d.dir / f)) << f;

  o.crash_hook = {};
  auto again = reset_device(o, Device::confirm(o), d.reader());
  ASSERT_TRUE(again) << again.error().fmt();
  ASSERT_TRUE(again->damaged_kept_as);
  EXPECT_FALSE(present(d.dir / "state.db"));
}

TEST(ResetDevice, WipeAllEmptiesTheTransferDirectories) {
  Device d(StoreKind::file);
  d.populate();
  auto o = d.options();
  o.wipe_all = true;
  auto r = reset_device(o, Device::confirm(o), d.reader());
  ASSERT_TRUE(r) << r.error().fmt();
  // is_empty throws for a path that does not exist, so this also requires the directory itself to
  // survive; only its contents go.
  EXPECT_TRUE(fs::is_empty(d.dir / "incoming"));
  EXPECT_TRUE(fs::is_empty(d.dir / "outgoing"));
  // The database sidecar is still the last entry, so the transfer directories are emptied before
  // the database files are removed.
  EXPECT_EQ(r->removed.back(), (d.dir / "state.db-shm").string());
  EXPECT_NE(std::find(r->removed.begin(), r->removed.end(), "incoming/ and outgoing/ (contents)"), r->removed.end());
}

// Each form stopped at each of its points, then run again: the second run finishes,
// and its read-back finds nothing left.
TEST(ResetDevice, InterruptedResetIsFinishedByRunningItAgain) {
  // points lists the steps that this form passes. A point the form does not reach would let the
  // first run succeed and fail the test.
  struct Case { StoreKind kind; bool keep; std::vector<int> points; };
  const Case cases[] = {
      {StoreKind::os, false, {0, 1, 3, 4, 5}},
      {StoreKind::file, false, {0, 3, 4, 5}},
      {StoreKind::file, true, {2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    for (int point : c.points) {
      SCOPED_TRACE("store " + std::to_string(int(c.kind)) + (c.keep ? " keep" : " full") + " point " +
                   std::to_string(point));
      Device d(c.kind);
      d.populate();
      auto o = d.options(c.keep);
      o.os_named = true;
      o.crash_hook = [point](int step) { return step == point; };
      auto first = reset_device(o, Device::confirm(o), d.reader());
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().fmt(), "simulated crash");
      // The key store always goes first, so the old state.db can no longer be opened.
      if (c.keep) {
        EXPECT_FALSE(same(*d.entry(keystore::Entry::state_key), secret_of(2)));
      } else {
        EXPECT_FALSE(d.entry(keystore::Entry::identity));
      }
      // Stopped at 3, both files are still there; at 4 state.db is gone but its -wal remains; at 5
      // both are gone. The second run must therefore cope with a log that has no database.
      EXPECT_EQ(present(d.dir / "state.db"), point < 4);
      EXPECT_EQ(present(d.dir / "state.db-wal"), point < 5);

      o.crash_hook = {};
      auto again = reset_device(o, Device::confirm(o), d.reader());
      ASSERT_TRUE(again) << again.error().fmt();
      for (const char* f : {"state.db", "state.db-wal", "state.db-shm", "state.db.bak-v2"}) EXPECT_FALSE(present(d.dir / f)) << f;
      EXPECT_FALSE(present(d.dir / "incoming" / STAGING));
      if (c.keep) {
        EXPECT_TRUE(same(*d.entry(keystore::Entry::identity), secret_of(1)));
      }
    }
  }
}

// A store that forgets to delete: the read-back must catch it.
struct StubbornStore final : keystore::KeyStore {
  Result<std::optional<keystore::Secret>, state::StateError> load(keystore::Entry e) override { return inner.load(e); }
  Result<void, state::StateError> create_both(const keystore::Secret& a, const keystore::Secret& b) override {
    return inner.create_both(a, b);
  }
  Result<void, state::StateError> create_one(keystore::Entry e, const keystore::Secret& s) override {
    return inner.create_one(e, s);
  }
  // Reports success without deleting anything, while load still answers from inner. Only reading
  // the entries back can reveal the difference.
  Result<void, state::StateError> delete_all() override { return {}; }
  Result<void, state::StateError> replace_state_key(const keystore::Secret& s) override {
    return inner.replace_state_key(s);
  }
  bool is_os_store() const override { return false; }
  vantor::testing::MemoryStore inner;
};

TEST(ResetDevice, ReadBackCatchesAStoreThatKeptItsEntries) {
  Device d(StoreKind::host);
  d.populate();
  auto store = std::make_shared<StubbornStore>();
  store->inner.identity = secret_of(1);
  store->inner.state_key = secret_of(2);
  auto o = d.options();
  o.host_store = store;
  auto r = reset_device(o, Device::confirm(o), d.reader());
  ASSERT_FALSE(r);
  // Both leftovers appear in one message, identity first, so the read-back does not stop at its
  // first finding.
  EXPECT_EQ(r.error().fmt(),
            "the reset did not finish: read-back found: the identity entry is still there; the state-key entry is "
            "still there; the device refuses to start until the reset has been run again");
}

TEST(ResetPreview, ShowsWhatTheResetWouldDo) {
  Device d(StoreKind::os);
  d.populate();
  // Sealed with secret 2, the state key that populate() stored, so the preview can confirm that
  // key against the database.
  auto check = crypto::seal_secret(secret_of(2).reveal(), "meta", "value", "state_key_check",
                                   as_bytes(crypto::STATE_KEY_CHECK_TEXT));
  ASSERT_TRUE(check);
  d.fake_db = true;
  d.summary = Summary{"desk", *check, {{"phone", std::nullopt, "trusted"}}, 2, {}};
  auto o = d.options();
  o.os_named = true;
  auto p = preview(o, d.reader());
  ASSERT_TRUE(p) << p.error().fmt();
  EXPECT_FALSE(p->refusal);
  EXPECT_EQ(p->entries, (std::vector<std::string>{"identity", "state-key"}));
  EXPECT_EQ(p->files.size(), 5u);  // backup, staging file, state.db and its two sidecars
  EXPECT_EQ(p->key_check, KeyCheck::verifies);
  EXPECT_EQ(p->fingerprint, identity_fingerprint(secret_of(1)));
  EXPECT_TRUE(p->can_keep_identity);
  EXPECT_EQ(p->device_name, "desk");
  EXPECT_EQ(p->unfinished_transfers, 2u);
  EXPECT_TRUE(present(d.dir / "state.db"));  // a preview changes nothing
  EXPECT_EQ(d.platform->values.size(), 2u);

  // The check value stays sealed under secret 2 while the store now holds secret 3, so it no
  // longer opens.
  d.set_keys(secret_of(1), secret_of(3));
  EXPECT_EQ(preview(o, d.reader())->key_check, KeyCheck::does_not_verify);
  // With no check value there is nothing to test the key against, which must read as unknown and
  // not as a wrong key.
  d.summary->state_key_check.reset();
  EXPECT_EQ(preview(o, d.reader())->key_check, KeyCheck::unknown);
}

TEST(ResetPreview, StillShowsTheDatabaseWhenTheKeyStoreIsUnreachable) {
  Device d(StoreKind::os);
  d.populate();
  d.fake_db = true;
  d.summary = Summary{"desk", std::nullopt, {{"phone", "mine", "trusted"}}, 0, {}};
  auto o = d.options();
  o.key_store_timeout = std::chrono::milliseconds(50);
  o.os_store_factory = [] {
    // One second against a limit of 50 ms: the limit runs out long before the factory returns its
    // null pointer.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return keystore_os::CredentialStorePtr{};
  };
  auto p = preview(o, d.reader());
  ASSERT_TRUE(p) << p.error().fmt();
  ASSERT_TRUE(p->refusal);
  EXPECT_EQ(p->refusal->detail, "no answer within the time limit");
  EXPECT_EQ(p->db, DbState::Valid);
  EXPECT_EQ(p->device_name, "desk");
  ASSERT_TRUE(p->peers);
  EXPECT_EQ(p->peers->size(), 1u);
  // populate() did create files, but a refused reset would remove none of them, so the preview
  // lists none.
  EXPECT_TRUE(p->files.empty());
  EXPECT_EQ(p->key_check, KeyCheck::unknown);
  // The same condition is data inside a successful preview but an error from reset_device.
  auto r = reset_device(o, Device::confirm(o), d.reader());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().refusal()->kind, ResetRefusal::Kind::KeyStoreUnreachable);
}

}  // namespace
}  // namespace vantor::reset

namespace vantor::reset {
namespace {

TEST(ResetPreview, ChecksTheStateKeyAgainstARealDatabase) {
  testing::Device d(StoreKind::file);
  {
    // The inner scope ends the claim and its store before the preview and reset run, since a reset
    // is refused while an engine holds the directory.
    keyfile::FileKeyStore store(d.dir / "keys.cbor");
    auto claimed = state::open_state_dir(d.dir, store);  // a new device: keys and state.db
    ASSERT_TRUE(claimed) << claimed.error().error.fmt();
  }
  auto o = d.options();
  auto p = preview(o, d.reader());
  ASSERT_TRUE(p) << p.error().fmt();
  EXPECT_EQ(p->db, DbState::Valid);
  EXPECT_EQ(p->key_check, KeyCheck::verifies);
  // A file store shows up as one entry, the key file, where the OS store lists its two entries
  // separately.
  EXPECT_EQ(p->entries, (std::vector<std::string>{"keys.cbor"}));

  // Only the key file changes; the database keeps the check value made with its first key, so the
  // two now disagree. The reset below must still go through.
  ASSERT_TRUE(keyfile::replace_state_key(d.dir / "keys.cbor", vantor::testing::secret_of(0x55)));
  p = preview(o, d.reader());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->key_check, KeyCheck::does_not_verify);

  // And the reset of that device leaves nothing a start could misread.
  auto r = reset_device(o, testing::Device::confirm(o), d.reader());
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_FALSE(testing::present(d.dir / "state.db"));
  EXPECT_FALSE(testing::present(d.dir / "keys.cbor"));
}

// A real device whose transfers table a bad disk overwrote: the preview shows the name
// and the peers it can still read and leaves the count unknown, and the reset keeps the
// file aside.
TEST(ResetPreview, ShowsWhatADamagedDatabaseStillHolds) {
  testing::Device d(StoreKind::file);
  {
    keyfile::FileKeyStore store(d.dir / "keys.cbor");
    auto claimed = state::open_state_dir(d.dir, store);
    ASSERT_TRUE(claimed) << claimed.error().error.fmt();
  }
  const auto db = d.dir / "state.db";
  std::int64_t page_size = 0;
  std::vector<std::int64_t> roots;
  {
    auto c = store::Connection::open(db.string(), store::OpenMode::read_write_create);
    ASSERT_TRUE(c);
    // The checkpoint copies the log into state.db and truncates it. Otherwise newer pages could
    // sit in the -wal and hide the damage written straight into the file below.
    ASSERT_TRUE(c->exec_batch("INSERT OR REPLACE INTO meta VALUES ('display_name', 'desk');"
                              "PRAGMA wal_checkpoint(TRUNCATE);"));
    auto ps = c->prepare("PRAGMA page_size");
    ASSERT_TRUE(ps);
    auto row = ps->step();
    ASSERT_TRUE(row && *row);
    page_size = *ps->column_int64(0);
    // tbl_name also matches the indexes of the table, so their root pages are overwritten too and
    // cannot answer a count in its place. Entries without a b-tree, such as triggers, have root
    // page 0 and are skipped.
    auto st = c->prepare("SELECT rootpage FROM sqlite_master WHERE tbl_name = 'incoming_transfers' AND rootpage > 0");
    ASSERT_TRUE(st);
    for (auto row = st->step(); row && *row; row = st->step()) roots.push_back(*st->column_int64(0));
  }
  ASSERT_FALSE(roots.empty());
  {
    // Opening for both in and out keeps the existing contents; out alone would truncate the
    // database.
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(static_cast<std::size_t>(page_size), '\x5a');
    for (auto root : roots) {
      // SQLite numbers pages from 1, so with 4096-byte pages root 5 starts at byte 16384. Page 1,
      // which holds the header and the schema, is not among these roots, so the other tables stay
      // readable.
      f.seekp(static_cast<std::streamoff>((root - 1) * page_size));
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
  }
  // Read after the stream has closed and flushed, so it is the exact damaged image that the kept
  // copy must equal.
  const std::string damaged_bytes = read_text(db);

  auto o = d.options(true);
  auto p = preview(o, d.reader());
  ASSERT_TRUE(p) << p.error().fmt();
  EXPECT_EQ(p->device_name, "desk");
  ASSERT_TRUE(p->peers);
  EXPECT_TRUE(p->peers->empty());  // read, and empty
  // An empty optional means the value could not be read, which differs from a count of zero or an
  // empty peer list.
  EXPECT_FALSE(p->unfinished_transfers);

  auto r = reset_device(o, testing::Device::confirm(o), d.reader());
  ASSERT_TRUE(r) << r.error().fmt();
  ASSERT_TRUE(r->damaged_kept_as);
  EXPECT_EQ(read_text(*r->damaged_kept_as), damaged_bytes);
  EXPECT_FALSE(testing::present(db));
}

}  // namespace
}  // namespace vantor::reset
