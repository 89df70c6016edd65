/*
 * Turns state and database errors into display text and into a recovery class. fmt() picks the
 * sentence by code and nests DbError::text() for database failures; category() picks a number that
 * recovery_name() looks up in RECOVERY_NAMES. The payload is read through getters that give null
 * when it holds another type, and each use has a fallback, so an error built from a bare code
 * still yields text and a class. The returns after the switches answer for a value outside the
 * enum.
 */
#include "state/error.hpp"

#include <sqlite3.h>

namespace vantor::state {
namespace {

constexpr std::string_view KEY_FILE_NOT_SELECTED =
    "the key store has no usable entry for this state directory, but the directory holds a key "
    "file (keys.cbor): this process probably did not select it; set BRINDLEX_KEY_STORE=file (on "
    "Linux also `key_store = \"file\"` in config.toml); after an interrupted reset that named the "
    "OS store, run `brindlex reset --keystore os`";

// Indexed by recovery class, so the order must match the numbers in category(): class 5 is
// "entryMissing", class 8 "stateDamaged". A new class needs a name here and a higher bound in
// recovery_name().
constexpr std::string_view RECOVERY_NAMES[] = {
    "locked",       "newerState",     "keyStoreUnreachable", "keyFileTooOpen",
    "keyFileNotSelected", "entryMissing", "stateKeyMismatch", "entryMalformed",
    "stateDamaged", "foreignState",   "configInvalid",       "notAboutState",
    "other",
};

}  // namespace

std::string DbError::text() const {
  switch (kind) {
    case Kind::sqlite:
      // SQLite's own message is preferred because it can name the table or file involved; errstr
      // knows only the code.
      if (!message.empty()) return message;
      return ::sqlite3_errstr(extended_code);
    case Kind::no_row: return "query returned no rows";
    case Kind::invalid_type: return message.empty() ? "invalid column type" : "invalid column type: " + message;
    case Kind::conversion: return message.empty() ? "conversion failure" : "conversion failure: " + message;
    case Kind::parameter_count: return "wrong number of parameters";
  }
  return "database failure";
}

bool DbError::write_refused() const noexcept {
  if (kind != Kind::sqlite) return false;
  // Compares the low byte, so every extended variant of these three codes counts as a refused
  // write.
  const int code = primary_code();
  return code == SQLITE_FULL || code == SQLITE_IOERR || code == SQLITE_READONLY;
}

// SQLITE_IOERR_FSYNC is 1034, and 1034 & 0xff is 10, SQLITE_IOERR, so write_refused() is true for
// this error and is_damage() is not.
DbError DbError::flush_failed(std::string what) { return DbError{Kind::sqlite, SQLITE_IOERR_FSYNC, std::move(what)}; }

const std::string& StateError::text_payload() const {
  // Static, so the returned reference stays valid when there is no text. Otherwise it points into
  // this error and lives no longer than it does.
  static const std::string empty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s ? *s : empty;
}

std::string StateError::fmt() const {
  switch (code_) {
    case StateErrc::Locked: return "another engine instance owns the state directory";
    case StateErrc::NewerState: {
      const auto* v = versions();
      // Stands in when the error was built without versions; the text then shows 0 for both.
      const NewerVersions none{};
      const auto& n = v ? *v : none;
      return "state.db schema version " + std::to_string(n.found) + " is newer than supported version " +
             std::to_string(n.supported);
    }
    case StateErrc::KeyStoreInconsistent:
      return "key store is inconsistent: an entry that should be absent already exists";
    case StateErrc::EntryMissing:
      return "state.db exists but the key store lacks an entry; refusing to create a new identity "
             "(restore the entry, or run `brindlex reset`)";
    case StateErrc::StateKeyMismatch:
      return "state key does not match state.db (restore the matching state.db or key, or run "
             "`brindlex reset`)";
    case StateErrc::EntryMalformed:
      return "key store entry is malformed (repair it, or run `brindlex reset`)";
    case StateErrc::KeyFileNotSelected: return std::string(KEY_FILE_NOT_SELECTED);
    case StateErrc::KeyStoreUnreachable: return "OS key store unreachable: " + text_payload();
    case StateErrc::ForeignState:
      return "state.db is not a brindlex database (" + text_payload() + "); move the file away";
    case StateErrc::StateDamaged: return "state.db is damaged (restore a copy, or run `brindlex reset`)";
    case StateErrc::KeyFileTooOpen:
      return text_payload() +
             " has permissions that are too open (it is accessible by group or others, or by other "
             "accounts on Windows)";
    case StateErrc::SecretAuthFailed:
      return "stored secret failed authentication (restore a copy, or run `brindlex reset`)";
    case StateErrc::RandomFailure: return "random number generator failure";
    case StateErrc::KeyStoreTimeout: return "the key store did not answer within the time limit";
    case StateErrc::Io: {
      const auto* e = io_error();
      return "I/O error: " + (e ? e->text() : std::string(kind_description(IoKind::other)));
    }
    case StateErrc::Database: {
      const auto* e = db_error();
      std::string t = "database error: " + (e ? e->text() : std::string("unknown"));
      // Only corruption gets the recovery hint. NOTADB gets none, in line with category(), which
      // puts it with foreign files rather than damaged ones.
      if (e && e->kind == DbError::Kind::sqlite && e->primary_code() == SQLITE_CODE_CORRUPT)
        t += " (restore a copy, or run `brindlex reset`)";
      return t;
    }
  }
  return "unknown state error";
}

// Several codes share a class where the recovery is the same: a key store timeout counts as
// unreachable (2), a secret that fails authentication as damage (8). Classes 10 and 11 are never
// returned here, since they describe errors that are not state errors.
int StateError::category() const noexcept {
  switch (code_) {
    case StateErrc::Locked: return 0;
    case StateErrc::NewerState: return 1;
    case StateErrc::KeyStoreUnreachable:
    case StateErrc::KeyStoreTimeout: return 2;
    case StateErrc::KeyFileTooOpen: return 3;
    case StateErrc::KeyFileNotSelected: return 4;
    case StateErrc::EntryMissing: return 5;
    case StateErrc::StateKeyMismatch: return 6;
    case StateErrc::EntryMalformed: return 7;
    case StateErrc::StateDamaged:
    case StateErrc::SecretAuthFailed: return 8;
    case StateErrc::ForeignState: return 9;
    case StateErrc::Database: {
      const auto* e = db_error();
      // The SQLite code decides: extended code 267 has primary code 11, corrupt, and gives 8,
      // while 26 gives 9. A busy database or a non-SQLite kind falls through to 12.
      if (e && e->kind == DbError::Kind::sqlite) {
        if (e->primary_code() == SQLITE_CODE_CORRUPT) return 8;
        if (e->primary_code() == SQLITE_CODE_NOTADB) return 9;
      }
      return 12;
    }
    case StateErrc::KeyStoreInconsistent:
    case StateErrc::RandomFailure:
    case StateErrc::Io: return 12;
  }
  return 12;
}

std::string_view recovery_name(int category) noexcept {
  // Keeps the index inside the 13 names; 13 or -1 gives an empty view.
  if (category < 0 || category > 12) return {};
  return RECOVERY_NAMES[category];
}

}  // namespace vantor::state
