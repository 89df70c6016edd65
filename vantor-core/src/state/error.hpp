#pragma once
// The one error of the state directory, the key stores and state.db. The desktop
// explains a failed start from its recovery class (category()).
#include <cstdint>
#include <string>
#include <variant>

#include "util/io_error.hpp"

namespace vantor::state {

// SQLite primary result codes that decide a recovery class (no sqlite3.h here).
constexpr int SQLITE_CODE_CORRUPT = 11;
constexpr int SQLITE_CODE_NOTADB = 26;

// A failure of the database layer: an SQLite result, or one of our own misuse cases.
struct DbError {
  enum class Kind : std::uint8_t {
    sqlite,          // extended_code and message below
    no_row,          // a query found no row where one was required
    invalid_type,    // a column value of an unexpected type
    conversion,      // a value that cannot be converted
    parameter_count, // a wrong number of parameters
  };
  Kind kind = Kind::sqlite;
  int extended_code = 0;  // SQLite extended result code; the low byte is the primary one
  std::string message;    // SQLite's message, or what was being done; may be empty

  int primary_code() const noexcept { return extended_code & 0xff; }
  // SQLite could not write: the disk or a quota is full, the file is read-only, or the
  // write itself failed. Reads may still work, and the same write may later succeed.
  bool write_refused() const noexcept;
  // A flush that failed (of state.db's log, or of what must reach the disk before it):
  // a refused write, since what it was to make durable may not be.
  static DbError flush_failed(std::string what);
  // SQLite's message, else the result code's own text.
  std::string text() const;
};

enum class StateErrc : std::uint8_t {
  Locked,
  NewerState,
  KeyStoreInconsistent,
  EntryMissing,
  StateKeyMismatch,
  EntryMalformed,
  KeyFileNotSelected,
  KeyStoreUnreachable,
  ForeignState,
  StateDamaged,
  KeyFileTooOpen,
  SecretAuthFailed,
  RandomFailure,
  KeyStoreTimeout,
  Io,
  Database,
};

struct NewerVersions {
  std::int64_t found = 0;
  std::int64_t supported = 0;
};

class StateError {
 public:
  // The payload: nothing, the versions of NewerState, a text (KeyStoreUnreachable detail,
  // ForeignState reason, KeyFileTooOpen file name), an I/O error or a database error.
  using Payload = std::variant<std::monostate, NewerVersions, std::string, IoError, DbError>;

  // A variant without payload (Locked, EntryMissing, RandomFailure, ...).
  explicit StateError(StateErrc code) : code_(code) {}

  static StateError newer_state(std::int64_t found, std::int64_t supported) {
    return StateError(StateErrc::NewerState, NewerVersions{found, supported});
  }
  static StateError key_store_unreachable(std::string detail) {
    return StateError(StateErrc::KeyStoreUnreachable, std::move(detail));
  }
  static StateError foreign_state(std::string reason) {
    return StateError(StateErrc::ForeignState, std::move(reason));
  }
  static StateError key_file_too_open(std::string file_name) {
    return StateError(StateErrc::KeyFileTooOpen, std::move(file_name));
  }
  static StateError io(IoError e) { return StateError(StateErrc::Io, std::move(e)); }
  // Io of kind "other" with a fixed text ("blocking task failed", ...).
  static StateError io_other(std::string_view text) {
    return io(IoError::with_message(IoKind::other, text));
  }
  static StateError database(DbError e) { return StateError(StateErrc::Database, std::move(e)); }

  StateErrc code() const noexcept { return code_; }
  const Payload& payload() const noexcept { return payload_; }
  // The text payload (detail, reason, file name); empty for other variants.
  const std::string& text_payload() const;
  const IoError* io_error() const noexcept { return std::get_if<IoError>(&payload_); }
  const DbError* db_error() const noexcept { return std::get_if<DbError>(&payload_); }
  const NewerVersions* versions() const noexcept { return std::get_if<NewerVersions>(&payload_); }

  // The display text, exactly as users and logs see it.
  std::string fmt() const;

  // The recovery class of a failed start (0 to 12): see recovery_name().
  int category() const noexcept;

 private:
  StateError(StateErrc code, Payload p) : code_(code), payload_(std::move(p)) {}
  StateErrc code_;
  Payload payload_;
};

// Recovery class of a start error that is not a state error.
constexpr int CATEGORY_NOT_ABOUT_STATE = 11;
// Class 10: a configuration error; no state error has it.
constexpr int CATEGORY_CONFIG_INVALID = 10;

// "locked", "newerState", ..., "other" for classes 0 to 12; empty otherwise.
std::string_view recovery_name(int category) noexcept;

}  // namespace vantor::state
