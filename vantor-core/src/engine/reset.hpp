#pragma once
// Device reset: makes one state directory and its key store forget the device, fully
// or keeping the identity (a new state key, state.db removed). The steps:
//   confirmed -> directory checked and engine.lock taken -> key store opened (timed)
//   -> analysed (refusal or plan) -> key store changed -> files removed (state.db and
//   its sidecars last, then the directory flushed) -> everything read back.
// Key store first: an interrupted reset leaves a state.db that the next start refuses
// (entry missing, or key mismatch) rather than misreads; running the reset again
// finishes it. Everything blocks; callers run it on the blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/reset_error.hpp"
#include "keystore/key_store.hpp"
#include "keystore_os/os_store.hpp"

namespace vantor::reset {

enum class StoreKind : std::uint8_t { os = 0, file = 1, host = 2 };

// Failure injection: consulted after each numbered step; true stops the reset there.
using CrashHook = std::function<bool(int step)>;

struct ResetOptions {
  std::filesystem::path state_dir;
  std::chrono::steady_clock::duration key_store_timeout = std::chrono::seconds(5);
  // Removal here does not retry: an unlink refused on Linux stays refused. Kept so the
  // options keep their shape for callers.
  std::chrono::steady_clock::duration remove_retry_budget = std::chrono::seconds(10);
  StoreKind key_store = StoreKind::os;
  keystore::KeyStorePtr host_store;  // for StoreKind::host
  bool os_named = false;
  bool wipe_all = false;
  bool keep_identity = false;
  std::function<void()> before_change;
  keystore_os::CredentialFactory os_store_factory;  // the platform store when empty
  CrashHook crash_hook;                             // production passes none
};

// What a preview showed and the user confirmed; a reset proceeds only on an exact match.
struct ResetConfirmation {
  std::filesystem::path state_dir;
  bool keep_identity = false;
  StoreKind store = StoreKind::os;
  bool os_named = false;
  bool wipe_all = false;
};

bool confirmed(const ResetOptions& o, const ResetConfirmation& c);

enum class EntryStatus : std::uint8_t { present = 0, absent = 1, malformed = 2, not_readable = 3 };

// One key-store entry as loaded through the timed store.
struct LoadedEntry {
  EntryStatus status = EntryStatus::absent;
  std::optional<keystore::Secret> secret;  // when present
};

// The key-store half of the analysis.
struct OpenedStore {
  keystore::KeyStorePtr store;  // always the timed wrapper
  StoreKind kind = StoreKind::os;
  bool os_in_use = false;
  bool key_file_exists = false;
  LoadedEntry identity;
  LoadedEntry state_key;
};

// Makes the store (the OS one on a worker thread, abandoned after the timeout), wraps
// it in the timed store and loads both entries. Refused(KeyStoreUnreachable) when the
// store cannot be made or a load fails other than as malformed or not readable.
Result<OpenedStore, state::ResetError> open_key_store(const ResetOptions& o);

// The database as the refusal rules see it.
struct DbFacts {
  bool missing = false;
  std::optional<std::string> foreign_reason;  // set for a foreign state.db
};

// The first refusal that applies, or none.
std::optional<ResetRefusal> refusal_for(const ResetOptions& o, const OpenedStore& s, const DbFacts& db);

// "the key store operation failed (<text>)" and "<path> could not be removed (<Kind>)".
state::ResetError key_store_step_failed(const state::StateError& e);
state::ResetError io_step_failed(const std::filesystem::path& path, const IoError& e);
// The detail of a KeyStoreUnreachable refusal.
std::string key_store_error_text(const state::StateError& e);

// 32 lower-case hex characters for the identity's public key.
std::string identity_fingerprint(const keystore::Secret& identity);
bool ct_eq_32(const keystore::Secret& a, const keystore::Secret& b);

// Each path removed if present; the first failure is Unfinished. Flushes the directory.
Result<void, state::ResetError> remove_listed_files(const ResetOptions& o, const std::vector<std::filesystem::path>& paths);
// A file, link or whole directory tree; nothing there is success.
Result<void, state::ResetError> remove_tree(const std::filesystem::path& path);

// Reads everything back: none of `paths` may exist any more; with keep-identity
// secrets, the identity must read back unchanged and the state key as the new one;
// without them, both entries must be gone.
Result<void, state::ResetError> verify_reset(keystore::KeyStore& store, const std::vector<std::filesystem::path>& paths,
                                             const keystore::Secret* kept_identity, const keystore::Secret* new_state_key);

}  // namespace vantor::reset
