/*
 * Exercises the steps of a device reset one by one: matching the confirmation, opening the key
 * store, choosing a refusal, removing files and reading back what is left. The steps hand data on:
 * open_key_store yields an OpenedStore with a status per entry, and refusal_for weighs that
 * against the options and the facts about state.db. The refusal tests build these inputs by hand,
 * while the tests that touch the disk each work in their own temporary directory. Many checks
 * compare whole error texts, so a change of wording has to be made here too.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "engine/reset.hpp"
#include "keyfile/keyfile.hpp"
#include "keystore/memory_store.hpp"
#include "state/temp_dir.hpp"

namespace vantor::reset {
namespace {

using vantor::testing::MemoryStore;
using vantor::testing::secret_of;
using vantor::testing::TempDir;
using vantor::testing::write_file;

TEST(ResetConfirmation, EveryFieldMustMatch) {
  ResetOptions o;
  o.state_dir = "/home/u/.local/share/brindlex";
  // The doubled and trailing slashes still match, so the directory is compared as a path and not
  // as a string. The other values equal the defaults of ResetOptions, which o leaves untouched.
  const ResetConfirmation good{"/home/u/.local/share//brindlex/", false, StoreKind::os, false, false};
  EXPECT_TRUE(confirmed(o, good));
  struct Case { const char* name; ResetConfirmation c; };
  // Each row departs from a matching confirmation in one field, so no field can be dropped from
  // the comparison unnoticed. The parent directory row shows that a leading part of the path is
  // not enough.
  const Case wrong[] = {
      {"other directory", {"/home/u/.local/share/other", false, StoreKind::os, false, false}},
      {"parent directory", {"/home/u/.local/share", false, StoreKind::os, false, false}},
      {"other form", {o.state_dir, true, StoreKind::os, false, false}},
      {"other store", {o.state_dir, false, StoreKind::file, false, false}},
      {"os named", {o.state_dir, false, StoreKind::os, true, false}},
      {"wipe all", {o.state_dir, false, StoreKind::os, false, true}},
  };
  for (const auto& c : wrong) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(confirmed(o, c.c));
  }
}

// Fills in statuses only and leaves the secrets unset. os_in_use follows from the kind, so it is
// true for the OS store alone.
OpenedStore opened(StoreKind kind, EntryStatus identity, EntryStatus state_key, bool key_file = false) {
  OpenedStore s;
  s.kind = kind;
  s.os_in_use = kind == StoreKind::os;
  s.identity.status = identity;
  s.state_key.status = state_key;
  s.key_file_exists = key_file;
  return s;
}

TEST(ResetRefusal, FirstApplyingRuleWins) {
  using E = EntryStatus;
  using K = ResetRefusal::Kind;
  struct Case {
    const char* name;
    bool keep, os_named, wipe_all;
    OpenedStore store;
    // The first value is true in the rows without state.db; the second, when given, is the reason
    // the database counts as foreign.
    DbFacts db;
    std::optional<K> want;
    // Empty means that the detail is not checked.
    std::string why;
  };
  // The first row meets several rules at once: a foreign database, an identity to keep that is
  // absent, and an OS store beside a key file. The database wins. Naming the OS store lifts both
  // of its refusals, the one for the key file and the one for entries without state.db; wipe_all
  // is shown lifting the second.
  const std::vector<Case> cases{
      {"foreign database before anything else", true, false, false, opened(StoreKind::os, E::absent, E::absent, true),
       {false, "it is not a regular file"}, K::ForeignStateDb, ""},
      {"keep without identity", true, false, false, opened(StoreKind::file, E::absent, E::present), {}, K::IdentityNotKeepable,
       "missing"},
      {"keep with a malformed identity", true, false, false, opened(StoreKind::host, E::malformed, E::present), {},
       K::IdentityNotKeepable, "malformed"},
      {"keep with an open key file", true, false, false, opened(StoreKind::file, E::not_readable, E::absent), {},
       K::IdentityNotKeepable, "not readable"},
      {"host store: no store refusal", false, false, false, opened(StoreKind::host, E::present, E::present, true),
       {true, {}}, std::nullopt, ""},
      {"unnamed os store beside a key file", false, false, false, opened(StoreKind::os, E::absent, E::absent, true), {},
       K::KeyFileWithOsStore, ""},
      {"file store beside its key file", false, false, false, opened(StoreKind::file, E::present, E::present, true), {},
       std::nullopt, ""},
      {"os named beside a key file", false, true, false, opened(StoreKind::os, E::absent, E::absent, true), {},
       std::nullopt, ""},
      {"os entries without state.db", false, false, false, opened(StoreKind::os, E::present, E::absent), {true, {}},
       K::OsEntryWithoutStateDb, ""},
      {"os entries without state.db, named", false, true, false, opened(StoreKind::os, E::present, E::absent),
       {true, {}}, std::nullopt, ""},
      {"os entries without state.db, wipe all", false, false, true, opened(StoreKind::os, E::absent, E::malformed),
       {true, {}}, std::nullopt, ""},
      {"os entries with state.db", false, false, false, opened(StoreKind::os, E::present, E::present), {false, {}},
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetOptions o;
    o.state_dir = "/s";
    o.keep_identity = c.keep;
    o.os_named = c.os_named;
    o.wipe_all = c.wipe_all;
    // Taken from the store, so that options and opened store cannot disagree about the kind.
    o.key_store = c.store.kind;
    auto got = refusal_for(o, c.store, c.db);
    // Must be an ASSERT: past this point a refusal implies an expected one, so c.want can be
    // dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.want);
    if (!c.why.empty()) {
      EXPECT_EQ(got->detail, c.why);
    }
  }
}

TEST(ResetRefusal, Texts) {
  EXPECT_EQ(state::ResetError::refused(ResetRefusal::foreign_state_db("/s/state.db", "it is not a regular file")).fmt(),
            "/s/state.db is not a brindlex database (it is not a regular file); nothing was changed. Move the file away");
  EXPECT_EQ(ResetRefusal::identity_not_keepable("missing").text(),
            "the identity entry is missing, so the identity cannot be kept; nothing was changed. Run the full reset "
            "(without --keep-identity)");
  EXPECT_EQ(ResetRefusal::key_store_unreachable("no answer within the time limit").desktop_name(), "keyStoreUnreachable");
  EXPECT_EQ(state::ResetError::unfinished("x").fmt(),
            "the reset did not finish: x; the device refuses to start until the reset has been run again");
  EXPECT_EQ(state::ResetError::not_confirmed().fmt(),
            "the reset was not confirmed for this device and form; nothing was changed");
  // A wrapped state error keeps its own text, with nothing put before or after it.
  EXPECT_EQ(state::ResetError::state(state::StateError(state::StateErrc::StateKeyMismatch)).fmt(),
            state::StateError(state::StateErrc::StateKeyMismatch).fmt());
}

TEST(OpenKeyStore, MapsEntriesAndRefusesAnUnreachableStore) {
  TempDir t;
  auto host = std::make_shared<MemoryStore>();
  host->identity = secret_of(1);
  ResetOptions o;
  o.state_dir = t.path;
  o.key_store = StoreKind::host;
  o.host_store = host;
  auto s = open_key_store(o);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->identity.status, EntryStatus::present);
  // An entry that was never set is reported as absent; it does not make the open fail.
  EXPECT_EQ(s->state_key.status, EntryStatus::absent);
  EXPECT_FALSE(s->key_file_exists);

  host->load_error = state::StateError(state::StateErrc::EntryMalformed);
  host->load_error_entry = keystore::Entry::state_key;
  s = open_key_store(o);
  ASSERT_TRUE(s);
  // A malformed entry becomes the status of that entry and the open still succeeds, so the reset
  // can go on to judge it.
  EXPECT_EQ(s->state_key.status, EntryStatus::malformed);

  host->load_error = state::StateError::key_store_unreachable("locked keyring");
  auto refused = open_key_store(o);
  ASSERT_FALSE(refused);
  // Unlike a malformed entry, an unreachable store fails the open itself, and its message is
  // carried into the refusal.
  EXPECT_EQ(refused.error().refusal(), ResetRefusal::key_store_unreachable("locked keyring"));

  // A key file readable by others is "not readable", not an unreachable store.
  write_file(t.path / "keys.cbor", std::string(73, 'x'), 0644);
  o.key_store = StoreKind::file;
  // host_store is still set in the options, but key_store now selects the file.
  s = open_key_store(o);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->key_file_exists);
  EXPECT_EQ(s->identity.status, EntryStatus::not_readable);
}

TEST(OpenKeyStore, AnOsStoreThatDoesNotAnswerIsRefusedInTime) {
  TempDir t;
  ResetOptions o;
  o.state_dir = t.path;
  o.key_store = StoreKind::os;
  // The limit of 50 ms is far below the two seconds the factory sleeps, so an elapsed time under
  // two seconds shows that the call returned without waiting for it.
  o.key_store_timeout = std::chrono::milliseconds(50);
  // The lambda captures nothing, so it refers to no local of this test if it is still sleeping
  // when the test ends.
  o.os_store_factory = [] {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the worker is abandoned, never joined
    return keystore_os::CredentialStorePtr{};
  };
  const auto start = std::chrono::steady_clock::now();
  auto s = open_key_store(o);
  ASSERT_FALSE(s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(s.error().refusal(), ResetRefusal::key_store_unreachable("no answer within the time limit"));
}

TEST(ResetRemoval, TreesLinksAndRefusals) {
  TempDir t;
  std::filesystem::create_directories(t.path / "incoming/sub");
  write_file(t.path / "incoming/sub/a", "x");
  write_file(t.path / "outside", "keep");
  ASSERT_EQ(::symlink((t.path / "outside").c_str(), (t.path / "incoming/link").c_str()), 0);
  // This link points at the directory that holds everything else. Following it would delete the
  // whole fixture, including the file checked at the end.
  ASSERT_EQ(::symlink(t.path.c_str(), (t.path / "dirlink").c_str()), 0);
  ASSERT_TRUE(remove_tree(t.path / "incoming/link"));
  ASSERT_TRUE(remove_tree(t.path / "dirlink"));  // the link goes, not what it names
  ASSERT_TRUE(remove_tree(t.path / "incoming"));
  // A path that does not exist counts as removed, so running a removal again succeeds.
  ASSERT_TRUE(remove_tree(t.path / "missing"));
  EXPECT_FALSE(std::filesystem::exists(t.path / "incoming"));
  EXPECT_TRUE(std::filesystem::exists(t.path / "outside"));

  ResetOptions o;
  o.state_dir = t.path;
  write_file(t.path / "f1", "1");
  // The same holds for a list: the missing second file does not turn the step into an error.
  ASSERT_TRUE(remove_listed_files(o, {t.path / "f1", t.path / "never-there"}));
  EXPECT_FALSE(std::filesystem::exists(t.path / "f1"));
  // A path whose parent is a file cannot be looked at: the step stops and says where.
  auto bad = remove_tree(t.path / "outside" / "x");
  ASSERT_FALSE(bad);
  // Looking up a name below a regular file fails with "not a directory" rather than "not found",
  // so it is not taken for an already removed path.
  EXPECT_EQ(bad.error().detail(), (t.path / "outside" / "x").string() + " could not be read (Other)");
}

TEST(VerifyReset, NotesEverythingLeft) {
  TempDir t;
  MemoryStore store;
  write_file(t.path / "state.db-wal", "w");
  // Two null keys stand for a full reset, after which both entries must be absent. The store is
  // empty here, so the one file left is the only finding.
  auto full = verify_reset(store, {t.path / "state.db", t.path / "state.db-wal"}, nullptr, nullptr);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().detail(), "read-back found: " + (t.path / "state.db-wal").string());

  store.identity = secret_of(1);
  store.state_key = secret_of(2);
  auto entries = verify_reset(store, {}, nullptr, nullptr);
  ASSERT_FALSE(entries);
  // Findings are collected and joined with semicolons; the check does not stop at the first.
  EXPECT_EQ(entries.error().detail(),
            "read-back found: the identity entry is still there; the state-key entry is still there");

  const auto kept = secret_of(1), fresh = secret_of(3);
  // The stored identity equals kept, but the state key is still secret 2 where secret 3 is
  // expected, so only that entry is reported. Given keys turn the check from absence to equality.
  auto keep = verify_reset(store, {}, &kept, &fresh);
  ASSERT_FALSE(keep);
  EXPECT_EQ(keep.error().detail(), "read-back found: the state-key entry does not read back as the new key");
  store.state_key = fresh;
  EXPECT_TRUE(verify_reset(store, {}, &kept, &fresh));
}

TEST(ResetHelpers, ConstantTimeCompareAndFingerprint) {
  EXPECT_TRUE(ct_eq_32(secret_of(7), secret_of(7)));
  auto almost = secret_of(7);
  // Index 31 is the last of the 32 bytes, so a comparison that ended early would miss the
  // difference.
  almost.reveal_mut()[31] = 8;
  EXPECT_FALSE(ct_eq_32(secret_of(7), almost));
  const auto fp = identity_fingerprint(secret_of(9));
  EXPECT_EQ(fp.size(), 32u);
  // The same secret has to give the same fingerprint on each call, and a different secret a
  // different one.
  EXPECT_EQ(fp, identity_fingerprint(secret_of(9)));
  EXPECT_NE(fp, identity_fingerprint(secret_of(10)));
}

}  // namespace
}  // namespace vantor::reset
