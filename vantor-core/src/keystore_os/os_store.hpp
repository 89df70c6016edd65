#pragma once
// The OS key store: each secret is one item of the desktop's credential store (the
// Secret Service), kept as 64 lower-case hex characters. Nothing is cached; every
// operation addresses its item anew.
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "keystore/key_store.hpp"

namespace vantor::keystore_os {

constexpr std::string_view SERVICE = "me.brindlex";
constexpr std::chrono::seconds KEY_STORE_PROBE_TIMEOUT{5};

// How one secret is addressed in the platform store.
struct CredentialEntry {
  std::string service;  // "me.brindlex"
  std::string user;     // "identity", "state-key"
  std::string target;   // "brindlex/identity", "brindlex/state-key"
};
CredentialEntry entry(keystore::Entry e);

struct PlatformError {
  enum class Kind : std::uint8_t {
    no_storage,  // the store cannot be reached at all (no session bus, no service)
    failure,     // any other failure of a read, write or delete
    malformed,   // a stored value that is not text, or several items for one entry
    no_match,    // a write that found nothing to write to
  };
  Kind kind = Kind::failure;
  std::string text;  // the platform's own description

  // The detail that KeyStoreUnreachable carries.
  std::string detail() const;
};

// The platform credential store. Shared between threads.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored value text (wiped when released); none when absent.
  virtual Result<std::optional<SecretBytes>, PlatformError> read(const CredentialEntry& e) = 0;
  // Creates the item or replaces its value.
  virtual Result<void, PlatformError> write(const CredentialEntry& e, std::string_view value) = 0;
  // Removes every matching item; nothing there is success.
  virtual Result<void, PlatformError> remove(const CredentialEntry& e) = 0;
};
using CredentialStorePtr = std::shared_ptr<CredentialStore>;

// The calls of one start into the system store, shared by the store's worker threads
// and the start that may give up on them. A call waiting on the store's own prompt (a
// password for a new or locked keyring, in another window) shows as prompting.
class StoreCalls {
 public:
  // Cancels every call still running (each fails; a prompt it waits on is dismissed),
  // then waits up to `limit` for them to end. Blocks.
  void cancel_all(std::chrono::steady_clock::duration limit);
  bool prompting() const;
  // A prompt came up during these calls, whether or not it is still up: one answered just
  // before a caller gave up is no longer prompting, yet the store did not just stay silent.
  bool prompted() const;

  // For the platform store: a call with its way to cancel, and its prompts.
  std::uint64_t begin(std::function<void()> cancel);
  void end(std::uint64_t call);
  void prompt_shown(bool on);

 private:
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::uint64_t, std::function<void()>> running_;
  std::uint64_t next_ = 0;
  int prompts_ = 0;
  bool prompted_ = false;
};
using StoreCallsPtr = std::shared_ptr<StoreCalls>;

// While one lives, the Secret Service calls of this thread are still entered (so that
// giving up waits for them) but cannot be cancelled: for taking back what a call that
// was given up wrote, which must not be cut short by the same giving up.
class KeepCallsRunning {
 public:
  KeepCallsRunning();
  ~KeepCallsRunning();
  KeepCallsRunning(const KeepCallsRunning&) = delete;
  KeepCallsRunning& operator=(const KeepCallsRunning&) = delete;
  static bool active();

 private:
  bool outer_;
};

// The Secret Service of the user's session (libsecret); its calls are entered in
// `calls` when given.
CredentialStorePtr open_secret_service(StoreCallsPtr calls = nullptr);

class OsKeyStore final : public keystore::KeyStore {
 public:
  explicit OsKeyStore(CredentialStorePtr platform) : platform_(std::move(platform)) {}
  Result<std::optional<keystore::Secret>, state::StateError> load(keystore::Entry e) override;
  Result<void, state::StateError> create_both(const keystore::Secret& identity,
                                              const keystore::Secret& state_key) override;
  Result<void, state::StateError> create_one(keystore::Entry e, const keystore::Secret& secret) override;
  Result<void, state::StateError> delete_all() override;
  Result<void, state::StateError> replace_state_key(const keystore::Secret& secret) override;
  bool is_os_store() const override { return true; }

  Result<void, state::StateError> store_entry(keystore::Entry e, const keystore::Secret& secret);
  Result<void, state::StateError> delete_entry(keystore::Entry e);

 private:
  CredentialStorePtr platform_;
};

// Picks the key store for a start. `file`: the key file of the state directory, at
// once. `os`: probes the platform store on a thread of its own (loading the identity)
// for at most `limit`; fails with EntryMalformed or KeyStoreUnreachable.
using CredentialFactory = std::function<CredentialStorePtr()>;
Result<keystore::KeyStorePtr, state::StateError> select_key_store(config::KeyStoreKind kind,
                                                                  const std::filesystem::path& state_dir);
// The same, with the Secret Service's calls entered in `calls`.
Result<keystore::KeyStorePtr, state::StateError> select_key_store(config::KeyStoreKind kind,
                                                                  const std::filesystem::path& state_dir,
                                                                  StoreCallsPtr calls);
Result<keystore::KeyStorePtr, state::StateError> select_key_store(config::KeyStoreKind kind,
                                                                  const std::filesystem::path& state_dir,
                                                                  const CredentialFactory& platform,
                                                                  std::chrono::steady_clock::duration limit);

// Whether a selection's error says the store did not answer by its limit (rather than
// being unreachable or refusing).
bool is_no_answer(const state::StateError& e);

}  // namespace vantor::keystore_os

namespace vantor::keystore {
// Any error of the OS store's probe, as the KeyStoreUnreachable the selection returns,
// with a hint that depends on whether state.db exists.
state::StateError error_text(bool state_db_absent, const state::StateError& e);
}  // namespace vantor::keystore
