#pragma once
// Turns the state directory's state.db into one open, key-checked, current connection.
//
//   leftover state.db.creating removed -> newer version refused -> classified:
//   engine state: opened; nothing worth keeping: rebuilt under state.db.creating and
//   renamed into place; anything else: refused and left untouched.
//   open -> state key checked -> older schema backed up (state.db.bak-v<N>) and migrated.
//
// Everything blocks and runs on the blocking pool while this process holds engine.lock.
#include <cstdint>
#include <filesystem>

#include "crypto/seal.hpp"
#include "state/error.hpp"
#include "store/sqlite.hpp"
#include "util/bytes.hpp"

namespace vantor::state {

using StateKeyBytes = SecretArray<32>;

// The record StateDb guards: the state key (a copy owned here) and the one read-write
// connection. Destroying it closes the connection first, then wipes the key.
struct OpenedDb {
  StateKeyBytes state_key;
  store::Connection connection;

  crypto::StateKey key() const noexcept { return state_key.reveal(); }
};

// Files shorter than this are never read as a database.
constexpr std::uintmax_t MIN_DB_FILE_SIZE = 100;

// The key is taken by value and wiped when this returns.
Result<OpenedDb, StateError> open_state_db(const std::filesystem::path& dir, StateKeyBytes state_key);

// True: state.db holds engine state. False: absent, or nothing worth keeping.
// An error for a file that must not be touched.
Result<bool, StateError> classify_state_db(const std::filesystem::path& dir);
Result<bool, StateError> holds_engine_state(store::Connection& c);

Result<void, StateError> verify_state_key(OpenedDb& db);
// part_of_creation: no backup is taken.
Result<void, StateError> migrate(OpenedDb& db, const std::filesystem::path& dir, bool part_of_creation);

Result<std::int64_t, StateError> read_user_version(store::Connection& c);
Result<void, StateError> set_user_version(store::Connection& c, std::int64_t v);

// Puts an empty in-memory database in place of the file connection and closes the
// file. When the in-memory one cannot be opened the file connection stays in place;
// when the close fails the error is returned and the file may still be open.
Result<void, StateError> open_in_memory(OpenedDb& db);

}  // namespace vantor::state
