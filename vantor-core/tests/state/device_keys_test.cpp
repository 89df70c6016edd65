/*
 * Tests how device keys are loaded or made at a start, and how key and database errors are turned
 * into ones that tell the user what to do. load_or_create_keys runs against a real key file and
 * against a MemoryStore that counts creations and can be told to fail. The central rule is that
 * keys are made only when no state exists yet; with state present, a missing entry is an error.
 * The explain functions are then checked against what lies in the state directory.
 */
#include <gtest/gtest.h>

#include "crypto/x25519.hpp"
#include "keyfile/keyfile.hpp"
#include "keystore/device_keys.hpp"
#include "keystore/memory_store.hpp"
#include "state/temp_dir.hpp"

namespace vantor::keystore {
namespace {

using state::StateErrc;
using state::StateError;
using testing::MemoryStore;
using testing::same;
using testing::secret_of;
using testing::TempDir;
using testing::write_file;

TEST(LoadOrCreateKeys, NewDeviceThenSameKeysOnNextStart) {
  TempDir t;
  keyfile::FileKeyStore store(t.path / "keys.cbor");
  // The flag says whether state already exists. It is false on the first start, so keys may be
  // made, and true on the second, where a missing key would be an error.
  auto first = load_or_create_keys(store, false);
  ASSERT_TRUE(first) << first.error().fmt();
  // The public half is worked out again from the private key, so a mismatched pair would show.
  auto pair = crypto::x25519_keypair(first->identity_private);
  EXPECT_EQ(first->identity_public, pair->public_key);
  EXPECT_FALSE(same(first->identity_private, first->state_key));

  auto again = load_or_create_keys(store, true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(same(again->identity_private, first->identity_private));
  EXPECT_TRUE(same(again->state_key, first->state_key));
}

TEST(LoadOrCreateKeys, Branches) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> identity, state_key;  // what the store holds
    bool holds_state;
    std::optional<StateErrc> error;
    // The counts tell one create_both from two create_one calls; making both keys must be a single
    // step.
    int creates_both, creates_one;
  };
  // For example, "identity only, no state" starts with secret 1 and no state key: one create_one
  // call is expected, and the result must hold secret 1 beside a new state key. The same store
  // with state gives EntryMissing and no call.
  const Case cases[] = {
      {"empty store, no state: both made at once", {}, {}, false, {}, 1, 0},
      {"both present, state", 1, 2, true, {}, 0, 0},
      {"both present, no state", 1, 2, false, {}, 0, 0},
      {"empty store with state", {}, {}, true, StateErrc::EntryMissing, 0, 0},
      {"identity only with state", 1, {}, true, StateErrc::EntryMissing, 0, 0},
      {"state key only with state", {}, 2, true, StateErrc::EntryMissing, 0, 0},
      {"identity only, no state: a state key is added", 1, {}, false, {}, 0, 1},
      {"state key only, no state: an identity is added", {}, 2, false, {}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    if (c.identity) store.identity = secret_of(*c.identity);
    if (c.state_key) store.state_key = secret_of(*c.state_key);
    auto r = load_or_create_keys(store, c.holds_state);
    // Checked ahead of the error branch, so the refused cases also prove that no creation was
    // tried.
    EXPECT_EQ(store.creates_both, c.creates_both);
    EXPECT_EQ(store.creates_one, c.creates_one);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), *c.error);
      EXPECT_EQ(store.identity.has_value(), c.identity.has_value());  // nothing made
      EXPECT_EQ(store.state_key.has_value(), c.state_key.has_value());
      continue;
    }
    ASSERT_TRUE(r) << r.error().fmt();
    // What was there stays; what was made is in the store and in the result.
    if (c.identity) {
      EXPECT_TRUE(same(r->identity_private, secret_of(*c.identity)));
    }
    if (c.state_key) {
      EXPECT_TRUE(same(r->state_key, secret_of(*c.state_key)));
    }
    // A key that was returned but not stored would be lost at the next start, so both places must
    // agree.
    ASSERT_TRUE(store.identity && store.state_key);
    EXPECT_TRUE(same(*store.identity, r->identity_private));
    EXPECT_TRUE(same(*store.state_key, r->state_key));
  }
}

TEST(LoadOrCreateKeys, StoreErrorsStopTheStart) {
  // `failing` names the entry whose load goes wrong; empty ties the error to no single entry.
  // `create_fails` moves the error from loading to creating.
  struct Case { const char* name; std::optional<Entry> failing; StateError error; bool create_fails; };
  const Case cases[] = {
      {"malformed identity", Entry::identity, StateError(StateErrc::EntryMalformed), false},
      {"malformed state key", Entry::state_key, StateError(StateErrc::EntryMalformed), false},
      {"unreachable", {}, StateError::key_store_unreachable("gone"), false},
      {"create refused", {}, StateError(StateErrc::KeyStoreTimeout), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    // The store is empty and no state is held, so the run gets as far as creating keys and meets
    // this error there.
    if (c.create_fails) store.create_error = c.error;
    else {
      store.load_error = c.error;
      store.load_error_entry = c.failing;
    }
    auto r = load_or_create_keys(store, false);
    ASSERT_FALSE(r);
    // Comparing the full text also proves that the payload, such as "gone", came through
    // unchanged.
    EXPECT_EQ(r.error().fmt(), c.error.fmt());
    EXPECT_FALSE(store.identity || store.state_key);  // nothing overwritten or made
  }
}

TEST(ExplainMissingEntry, OnlyForTheOsStoreWithAKeyFile) {
  TempDir with_file, without_file;
  write_file(with_file.path / "keys.cbor", "x");
  MemoryStore os(true), file(false);
  struct Case { const char* name; StateErrc in; const KeyStore* store; bool key_file; StateErrc out; };
  // The first row is the full match: a key error, the OS store and a key file together give
  // KeyFileNotSelected. The last three rows each drop one of these conditions, and the error must
  // then pass through unchanged.
  const Case cases[] = {
      {"missing, os, key file", StateErrc::EntryMissing, &os, true, StateErrc::KeyFileNotSelected},
      {"mismatch, os, key file", StateErrc::StateKeyMismatch, &os, true, StateErrc::KeyFileNotSelected},
      {"malformed, os, key file", StateErrc::EntryMalformed, &os, true, StateErrc::KeyFileNotSelected},
      {"missing, os, no key file", StateErrc::EntryMissing, &os, false, StateErrc::EntryMissing},
      {"missing, file store", StateErrc::EntryMissing, &file, true, StateErrc::EntryMissing},
      {"other error, os, key file", StateErrc::SecretAuthFailed, &os, true, StateErrc::SecretAuthFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& dir = c.key_file ? with_file.path : without_file.path;
    EXPECT_EQ(explain_missing_entry(dir, *c.store, StateError(c.in)).code(), c.out);
  }
}

TEST(ExplainMissingEntry, ADanglingLinkStillCountsAsAKeyFile) {
  TempDir t;
  // The link's target does not exist, so a check that follows links would report no key file.
  std::filesystem::create_symlink(t.path / "nowhere", t.path / "keys.cbor");
  MemoryStore os(true);
  EXPECT_EQ(explain_missing_entry(t.path, os, StateError(StateErrc::EntryMissing)).code(),
            StateErrc::KeyFileNotSelected);
}

TEST(ExplainOpenError, NotADatabase) {
  TempDir t;
  MemoryStore os(true);
  const auto notadb = StateError::database({state::DbError::Kind::sqlite, 26, "file is not a database"});
  // The explicit length of 16 keeps the zero byte that ends the SQLite header. With that header
  // the file counts as a damaged database; without it, as below, as something foreign.
  write_file(t.path / "state.db", std::string("SQLite format 3\0", 16) + std::string(100, 'x'));
  EXPECT_EQ(state::explain_open_error(notadb, t.path, os).code(), StateErrc::StateDamaged);
  write_file(t.path / "state.db", std::string(200, 'x'));
  auto foreign = state::explain_open_error(notadb, t.path, os);
  EXPECT_EQ(foreign.code(), StateErrc::ForeignState);
  EXPECT_EQ(foreign.text_payload(), "it is not an SQLite database");
  // Code 5 is SQLITE_BUSY. It says nothing about the content, so the error stays as it is although
  // the foreign file is still there.
  const auto busy = StateError::database({state::DbError::Kind::sqlite, 5, ""});
  EXPECT_EQ(state::explain_open_error(busy, t.path, os).code(), StateErrc::Database);
  // A state key that does not open the check, OS store, key file present.
  write_file(t.path / "keys.cbor", "x");
  EXPECT_EQ(state::explain_open_error(StateError(StateErrc::StateKeyMismatch), t.path, os).code(),
            StateErrc::KeyFileNotSelected);
}

}  // namespace
}  // namespace vantor::keystore
