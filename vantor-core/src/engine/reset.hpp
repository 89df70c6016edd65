#pragma once
// Device reset: makes one state directory and its key store forget the device, fully
// or keeping the identity (a new state key, state.db removed). The steps:
//   confirmed -> directory checked and engine.lock taken -> key store opened (timed)
//   -> analysed (refusal or plan) -> key store changed -> files removed (state.db and
//   its sidecars last, then the directory flushed; a damaged state.db is moved aside
//   instead) -> everything read back.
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
#include "state/inspect.hpp"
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

// What the reset reads of state.db, read-only and without the lock: the state
// database's inspection, summary and plan. Tests may pass their own.
using DbState = state::DbInspection::Kind;
using Summary = state::ResetSummary;
using Plan = state::ResetPlan;
using PeerEntry = state::ResetPeer;

struct StateDbReader {
  std::function<Result<state::DbInspection, state::StateError>(const std::filesystem::path& dir)> inspect;
  // None when any read fails.
  std::function<std::optional<Summary>(const std::filesystem::path& dir)> read_summary;
  // Each shown part on its own, for a state.db that could not be summarised whole.
  std::function<state::ReadableParts(const std::filesystem::path& dir)> read_parts;
  std::function<Plan(const std::filesystem::path& dir, bool wipe_transfer_dirs, bool remove_key_file,
                     const std::optional<Summary>&)>
      plan;
};

// state::inspect_state_db, state::read_reset_summary, state::read_readable_parts and
// state::plan_reset.
StateDbReader state_db_reader();

struct ResetReport {
  std::vector<std::string> removed;
  std::vector<std::string> left_behind;
  std::optional<std::string> fingerprint;  // keep identity only
  bool keep_identity = false;
  bool nothing_to_reset = false;
  bool only_default_incoming_searched = false;
  // A damaged state.db is moved aside, with its -wal and -shm, not deleted: its new path.
  std::optional<std::string> damaged_kept_as;
};

enum class KeyCheck : std::uint8_t { verifies, does_not_verify, unknown };

struct Preview {
  ResetConfirmation form;
  DbState db = DbState::Missing;
  std::optional<ResetRefusal> refusal;
  std::vector<std::string> entries;
  std::vector<std::string> files;
  std::size_t transfer_dir_entries = 0;
  std::optional<std::string> fingerprint;
  bool can_keep_identity = false;
  bool identity_malformed = false;
  KeyCheck key_check = KeyCheck::unknown;
  bool key_file_next_to_os_store = false;
  std::optional<std::string> key_file_fingerprint;
  // Absent where state.db could not be read; empty and 0 only when read so.
  std::optional<std::string> device_name;
  std::optional<std::vector<PeerEntry>> peers;
  std::optional<std::uint64_t> unfinished_transfers;
  bool only_default_incoming_searched = false;
};

Result<ResetReport, state::ResetError> reset_device(const ResetOptions& o, const ResetConfirmation& c,
                                                    const StateDbReader& db);
Result<Preview, state::ResetError> preview(const ResetOptions& o, const StateDbReader& db);

// The desktop's entry points: 5 s per key-store call, 10 s per removal, the file store
// when the key file is selected and the OS store (not named) otherwise, no callables.
Result<ResetReport, state::ResetError> run_reset(const std::filesystem::path& state_dir, bool key_file_selected,
                                                 bool keep_identity, const ResetConfirmation& c, const StateDbReader& db);
Result<Preview, state::ResetError> run_preview(const std::filesystem::path& state_dir, bool key_file_selected,
                                               bool keep_identity, const StateDbReader& db);

}  // namespace vantor::reset
