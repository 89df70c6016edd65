/*
 * Pins down the texts users see for state errors and the recovery category of each one. A category
 * is a number from 0 to 12 that recovery_name turns into a name, so the table of cases and the
 * list of names must agree. Payloads such as schema versions, database codes and free text are
 * read back through their accessors.
 */
#include <gtest/gtest.h>

#include "state/error.hpp"

namespace vantor::state {
namespace {

TEST(StateError, TextsAndRecoveryClasses) {
  struct Case { StateError e; std::string text; int category; };
  // SQLite puts the primary code in the low eight bits: 11 | (1 << 8) is 267, and 267 & 0xFF is 11
  // again, so it gets the damage hint and category 8. Likewise 19 | (8 << 8) is 2067 with primary
  // code 19, which gets no hint and category 12. Where the message is empty, as with code 5, the
  // text "database is locked" stands in.
  const Case cases[] = {
      {StateError(StateErrc::Locked), "another engine instance owns the state directory", 0},
      {StateError::newer_state(7, 3), "state.db schema version 7 is newer than supported version 3", 1},
      {StateError(StateErrc::KeyStoreInconsistent),
       "key store is inconsistent: an entry that should be absent already exists", 12},
      {StateError(StateErrc::EntryMissing),
       "state.db exists but the key store lacks an entry; refusing to create a new identity (restore the entry, "
       "or run `brindlex reset`)", 5},
      {StateError(StateErrc::StateKeyMismatch),
       "state key does not match state.db (restore the matching state.db or key, or run `brindlex reset`)", 6},
      {StateError(StateErrc::EntryMalformed), "key store entry is malformed (repair it, or run `brindlex reset`)", 7},
      {StateError(StateErrc::KeyFileNotSelected),
       "the key store has no usable entry for this state directory, but the directory holds a key file "
       "(keys.cbor): this process probably did not select it; set BRINDLEX_KEY_STORE=file (on Linux also "
       "`key_store = \"file\"` in config.toml); after an interrupted reset that named the OS store, run "
       "`brindlex reset --keystore os`", 4},
      {StateError::key_store_unreachable("no answer within 5 seconds"),
       "OS key store unreachable: no answer within 5 seconds", 2},
      {StateError::foreign_state("it is not a regular file"),
       "state.db is not a brindlex database (it is not a regular file); move the file away", 9},
      {StateError(StateErrc::StateDamaged), "state.db is damaged (restore a copy, or run `brindlex reset`)", 8},
      {StateError::key_file_too_open("keys.cbor"),
       "keys.cbor has permissions that are too open (it is accessible by group or others, or by other accounts "
       "on Windows)", 3},
      {StateError(StateErrc::SecretAuthFailed),
       "stored secret failed authentication (restore a copy, or run `brindlex reset`)", 8},
      {StateError(StateErrc::RandomFailure), "random number generator failure", 12},
      {StateError(StateErrc::KeyStoreTimeout), "the key store did not answer within the time limit", 2},
      {StateError::io_other("blocking task failed"), "I/O error: blocking task failed", 12},
      {StateError::io(IoError::from_errno(ENOENT)), "I/O error: No such file or directory (os error 2)", 12},
      // SQLITE_CORRUPT with an extended code (SQLITE_CORRUPT_VTAB) still carries the hint.
      {StateError::database({DbError::Kind::sqlite, 11 | (1 << 8), "database disk image is malformed"}),
       "database error: database disk image is malformed (restore a copy, or run `brindlex reset`)", 8},
      {StateError::database({DbError::Kind::sqlite, 26, "file is not a database"}),
       "database error: file is not a database", 9},
      {StateError::database({DbError::Kind::sqlite, 5, ""}), "database error: database is locked", 12},
      {StateError::database({DbError::Kind::sqlite, 19 | (8 << 8), "UNIQUE constraint failed: peers.peer_id"}),
       "database error: UNIQUE constraint failed: peers.peer_id", 12},
      {StateError::database({DbError::Kind::no_row, 0, ""}), "database error: query returned no rows", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The whole text is compared, so any change of wording in an error has to be repeated in the
    // table.
    EXPECT_EQ(c.e.fmt(), c.text);
    EXPECT_EQ(c.e.category(), c.category);
  }
}

TEST(StateError, RecoveryNames) {
  // The position in this list is the category number: KeyStoreTimeout and an unreachable store
  // both have category 2, which reads "keyStoreUnreachable". Inserting a name anywhere but at the
  // end shifts every later category.
  const char* names[] = {"locked", "newerState", "keyStoreUnreachable", "keyFileTooOpen", "keyFileNotSelected",
                         "entryMissing", "stateKeyMismatch", "entryMalformed", "stateDamaged", "foreignState",
                         "configInvalid", "notAboutState", "other"};
  for (int i = 0; i <= 12; ++i) EXPECT_EQ(recovery_name(i), names[i]);
  // The constant has to point at index 11 of the list above; none of the error cases has that
  // category.
  EXPECT_EQ(recovery_name(CATEGORY_NOT_ABOUT_STATE), "notAboutState");
  // 13 is the first number past the list and must give an empty name, not a read beyond the end.
  EXPECT_TRUE(recovery_name(13).empty());
}

TEST(StateError, PayloadsCanBeAsked) {
  auto e = StateError::newer_state(7, 3);
  // versions() can come back empty, so it is checked before it is dereferenced; db_error() below
  // is treated the same way.
  ASSERT_TRUE(e.versions());
  EXPECT_EQ(e.versions()->found, 7);
  auto d = StateError::database({DbError::Kind::sqlite, 11 | (1 << 8), ""});
  ASSERT_TRUE(d.db_error());
  // The error was built with the extended code 267, and primary_code() must reduce it to 11.
  EXPECT_EQ(d.db_error()->primary_code(), SQLITE_CODE_CORRUPT);
  EXPECT_EQ(StateError::key_store_unreachable("x").text_payload(), "x");
  // An error built without a payload answers with empty text.
  EXPECT_EQ(StateError(StateErrc::Locked).text_payload(), "");
}

}  // namespace
}  // namespace vantor::state
