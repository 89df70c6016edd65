/*
 * Checks how internal errors become the code and optional message that a client gets, and how they
 * read as text. State, engine and clipboard errors are each built through their factories or
 * variants and then passed to their mapping function. Most cases sit in tables that pair an error
 * with its expected result, where a missing message and an empty one count as different. The
 * remaining tests cover who owns an error's text and how crash points are named and numbered.
 */
#include "errors/api_error.hpp"

#include <gtest/gtest.h>

namespace vantor::engine::api {
namespace {

using state::StateErrc;
using state::StateError;

// Gives the missing message a type, so that the tables can write it inside an ApiError's braces.
std::optional<std::string> no_text() { return std::nullopt; }

TEST(ApiError, MadeWithAndWithoutText) {
  // The same code 303 comes with a message here and without one in the clipboard test, so the
  // message belongs to the single error and not to its code.
  EXPECT_EQ(ApiError::make(303, "a pairing is in progress"), (ApiError{303, "a pairing is in progress"}));
  // An empty text is still a text: the client gets a message key.
  EXPECT_EQ(ApiError::make(6, "").message, std::optional<std::string>(""));
  // The caller gives only the text; invalid_params sets the code 0x8004 itself.
  EXPECT_EQ(ApiError::invalid_params("invalid cursor"), (ApiError{0x8004, "invalid cursor"}));
}

// Only a locked state (0x8000) and a newer one (0x8006) have codes of their own; the other rows
// all fall to 302. Details held by the error, such as a file path or a database message, must not
// reach the client, so every row expects no message.
TEST(ApiError, StateErrorsMapToThreeCodesWithoutText) {
  struct Case {
    StateError error;
    std::uint32_t code;
  };
  const Case cases[] = {
      {StateError(StateErrc::Locked), 0x8000},
      {StateError::newer_state(9, 3), 0x8006},
      {StateError(StateErrc::KeyStoreInconsistent), 302},
      {StateError(StateErrc::EntryMissing), 302},
      {StateError(StateErrc::StateKeyMismatch), 302},
      {StateError(StateErrc::EntryMalformed), 302},
      {StateError(StateErrc::KeyFileNotSelected), 302},
      {StateError::key_store_unreachable("no session bus"), 302},
      {StateError::foreign_state("it is not a regular file"), 302},
      {StateError(StateErrc::StateDamaged), 302},
      {StateError::key_file_too_open("/home/ana/keys.cbor"), 302},
      {StateError(StateErrc::SecretAuthFailed), 302},
      {StateError(StateErrc::RandomFailure), 302},
      {StateError(StateErrc::KeyStoreTimeout), 302},
      {StateError::io_other("state.db mutex poisoned"), 302},
      {StateError::database(state::DbError{state::DbError::Kind::sqlite, 11, "database disk image is malformed"}), 302},
  };
  for (const auto& c : cases) {
    // Many rows share code 302, so the error's own text is what tells which row failed.
    SCOPED_TRACE(c.error.fmt());
    EXPECT_EQ(ApiError::from_state_error(c.error), (ApiError{c.code, no_text()}));
  }
}

// Each error has two readings: fmt() gives the full text, while the ApiError mostly carries a code
// alone.
TEST(EngineError, DisplayTextCodeAndMessage) {
  struct Case {
    EngineError error;
    std::string text;
    ApiError api;
  };
  // Only not_allowed and source_unusable pass a message on, and it is shorter than the full text:
  // "source file is unusable: not a readable regular file" reaches the client as "not a readable
  // regular file". A state error wrapped in an engine error keeps the code it has by itself, so
  // Locked is still 0x8000.
  const Case cases[] = {
      {EngineError::state(StateError(StateErrc::Locked)), "another engine instance owns the state directory",
       {0x8000, no_text()}},
      {EngineError::state(StateError(StateErrc::KeyStoreTimeout)), "the key store did not answer within the time limit",
       {302, no_text()}},
      {EngineError::io_other("transfer mutex poisoned"), "I/O error: transfer mutex poisoned", {302, no_text()}},
      {EngineError::io(IoError::bare(IoKind::write_zero)), "I/O error: write zero", {302, no_text()}},
      {EngineError::database(state::DbError{state::DbError::Kind::sqlite, 19, "UNIQUE constraint failed: peers.peer_id"}),
       "database error: UNIQUE constraint failed: peers.peer_id", {302, no_text()}},
      {EngineError::injected_crash(CrashPoint::BeforeAckPersistence), "injected crash at BeforeAckPersistence",
       {302, no_text()}},
      {EngineError::injected_crash(CrashPoint::RetentionAfterFileDelete), "injected crash at RetentionAfterFileDelete",
       {302, no_text()}},
      {EngineError::transfer_not_found(), "transfer not found", {0x8005, no_text()}},
      {EngineError::peer_not_found(), "peer not found or not trusted", {0x8005, no_text()}},
      {EngineError::not_allowed("completed"), "operation not allowed in state completed",
       {0x8004, "not allowed in state completed"}},
      {EngineError::source_unusable("not a readable regular file"),
       "source file is unusable: not a readable regular file", {0x8004, "not a readable regular file"}},
      {EngineError::random_failure(), "random number generator failure", {302, no_text()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.fmt(), c.text);
    // The free function and the static member are two ways to the same mapping and must agree on
    // every row.
    EXPECT_EQ(api_error_of_engine_error(c.error), c.api);
    EXPECT_EQ(ApiError::from_engine_error(c.error), c.api);
  }
}

// The texts are built at run time because a string literal would outlive the error and hide a text
// that is only referred to.
TEST(EngineError, KeepsItsOwnCopyOfABuiltText) {
  std::string state = "state " + std::to_string(42);
  std::string reason = "unreadable at byte " + std::to_string(7);
  const auto refused = EngineError::not_allowed(state);
  const auto unusable = EngineError::source_unusable(reason);
  // Overwrites the characters in place, so an error that merely pointed at the caller's string
  // would now read "########" instead of "state 42".
  std::fill(state.begin(), state.end(), '#');
  std::fill(reason.begin(), reason.end(), '#');
  EXPECT_EQ(refused.text(), "state 42");
  EXPECT_EQ(unusable.fmt(), "source file is unusable: unreadable at byte 7");
  // Copied after the overwrite, so the copy can only get its text from the first error.
  const auto copied = unusable;
  EXPECT_EQ(copied.text(), "unreadable at byte 7");
}

TEST(EngineError, CrashPointNamesInOrder) {
  EXPECT_EQ(crash_point_name(CrashPoint::BeforeOpen), "BeforeOpen");
  EXPECT_EQ(crash_point_name(CrashPoint::MidChunk), "MidChunk");
  EXPECT_EQ(crash_point_name(CrashPoint::PromotionAfterPlaceholder), "PromotionAfterPlaceholder");
  // Pins the numbering: a crash point inserted earlier in the list would shift this value away
  // from 14.
  EXPECT_EQ(static_cast<int>(CrashPoint::RetentionAfterFileDelete), 14);
  // One past the value above: a number without a crash point gives an empty name. A point added at
  // the end would take 15 and need this line changed.
  EXPECT_EQ(crash_point_name(static_cast<CrashPoint>(15)), "");
}

// A state error inside a clipboard error maps as it does alone, so Locked gives 0x8000 and an I/O
// error 302; the clipboard's own cases have codes 6 and 303.
TEST(ClipboardError, CodesWithoutText) {
  using CE = clipboard::engine::ClipboardError;
  EXPECT_EQ(error_code_of(CE{CE::TooLarge{}}), (ApiError{6, no_text()}));
  EXPECT_EQ(error_code_of(CE{CE::SyncOff{}}), (ApiError{303, no_text()}));
  EXPECT_EQ(error_code_of(CE{StateError(StateErrc::Locked)}), (ApiError{0x8000, no_text()}));
  EXPECT_EQ(error_code_of(CE{StateError::io_other("clipboard mutex poisoned")}), (ApiError{302, no_text()}));
}

}  // namespace
}  // namespace vantor::engine::api
