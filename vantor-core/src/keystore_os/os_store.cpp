/*
 * Keeps each secret as hex text in the platform credential store and picks the key store for a
 * start. OsKeyStore converts between Secret and text and maps platform errors to state errors.
 * select_key_store returns the key file store at once, or probes the platform by loading the
 * identity under a time limit. StoreCalls is the mutex-guarded register through which a start can
 * cancel platform calls it has given up on.
 */
#include "keystore_os/os_store.hpp"

#include <sys/stat.h>

#include "keyfile/keyfile.hpp"
#include "keystore_os/worker.hpp"
#include "state/files.hpp"
#include "util/log.hpp"

namespace vantor::keystore_os {
namespace {

constexpr std::string_view LOG = "vantor_core::keystore_os";
constexpr char HEX[] = "0123456789abcdef";
// is_no_answer recognises a timeout by this prefix, so error texts built from it may only append
// to it.
constexpr std::string_view NO_ANSWER = "no answer within 5 seconds";

using state::StateErrc;
using state::StateError;

int hex_digit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case included: a stored value is lower case only
}

// The 64-character text of a secret. The caller wipes it.
std::string hex_text(const keystore::Secret& s) {
  std::string out(64, '\0');
  auto b = s.reveal();
  // High half first: byte 0xa7 becomes 'a' (10) and then '7'.
  for (std::size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = HEX[b[i] >> 4];
    out[2 * i + 1] = HEX[b[i] & 0x0f];
  }
  return out;
}

// Strict inverse of hex_text: another length or a character outside 0-9 and a-f gives nullopt,
// which load reports as EntryMalformed.
std::optional<keystore::Secret> parse_value(ByteView text) {
  if (text.size() != 64) return std::nullopt;
  keystore::Secret s;
  auto out = s.reveal_mut();
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;  // s wipes itself
    // The shift binds tighter than the or: "a7" gives 10 << 4 | 7 = 167.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return s;
}

StateError unreachable(const PlatformError& e) { return StateError::key_store_unreachable(e.detail()); }

}  // namespace

std::string PlatformError::detail() const {
  switch (kind) {
    case Kind::no_storage: return "Couldn't access platform storage: " + text;
    case Kind::no_match: return "No matching credential found";
    case Kind::failure:
    case Kind::malformed: break;
  }
  return "Platform failure: " + text;
}

// The Secret Service store finds items by service and user, so changing either would leave secrets
// already stored unfound.
CredentialEntry entry(keystore::Entry e) {
  const std::string user(keystore::user_name(e));
  return CredentialEntry{std::string(SERVICE), user, "brindlex/" + user};
}

Result<std::optional<keystore::Secret>, StateError> OsKeyStore::load(keystore::Entry e) {
  auto got = platform_->read(entry(e));
  if (!got) {
    // Kept apart from unreachable because select_key_store and explain_missing_entry both treat
    // this code specially.
    if (got.error().kind == PlatformError::Kind::malformed) return unexpected(StateError(StateErrc::EntryMalformed));
    return unexpected(unreachable(got.error()));
  }
  if (!*got) return std::optional<keystore::Secret>();
  auto secret = parse_value((*got)->reveal());
  if (!secret) return unexpected(StateError(StateErrc::EntryMalformed));
  return std::optional<keystore::Secret>(std::move(*secret));
}

// Overwrites a present value without asking; a caller that must not do so has to check first, as
// create_one does.
Result<void, StateError> OsKeyStore::store_entry(keystore::Entry e, const keystore::Secret& secret) {
  std::string value = hex_text(secret);
  auto done = platform_->write(entry(e), value);
  // Comes before the result check so that the hex copy is cleared on failure too.
  wipe(value);
  if (!done) return unexpected(unreachable(done.error()));
  return {};
}

Result<void, StateError> OsKeyStore::delete_entry(keystore::Entry e) {
  auto done = platform_->remove(entry(e));
  if (!done) return unexpected(unreachable(done.error()));
  return {};
}

// Does not look for existing entries: the caller must have found both absent, as
// load_or_create_keys does, or they are overwritten.
Result<void, StateError> OsKeyStore::create_both(const keystore::Secret& identity, const keystore::Secret& state_key) {
  if (auto r = store_entry(keystore::Entry::identity, identity); !r) return r;
  auto second = store_entry(keystore::Entry::state_key, state_key);
  if (!second) {
    // Half a device is worse than none: take the identity out again. A failure of that
    // is ignored: the second write's error is what the caller must see.
    [[maybe_unused]] auto undo = delete_entry(keystore::Entry::identity);
  }
  return second;
}

Result<void, StateError> OsKeyStore::create_one(keystore::Entry e, const keystore::Secret& secret) {
  auto present = load(e);
  // A malformed entry stops here as an error, so it is not mistaken for an absent one and
  // overwritten.
  if (!present) return unexpected(std::move(present).error());
  if (*present) return unexpected(StateError(StateErrc::KeyStoreInconsistent));
  return store_entry(e, secret);
}

// If removing the identity fails, the state key is left in place. Calling again is fine, since an
// absent entry counts as removed.
Result<void, StateError> OsKeyStore::delete_all() {
  if (auto r = delete_entry(keystore::Entry::identity); !r) return r;
  return delete_entry(keystore::Entry::state_key);
}

// The write creates a missing item, so an absent state key is no error here, unlike with the key
// file.
Result<void, StateError> OsKeyStore::replace_state_key(const keystore::Secret& secret) {
  return store_entry(keystore::Entry::state_key, secret);
}

Result<keystore::KeyStorePtr, StateError> select_key_store(config::KeyStoreKind kind,
                                                           const std::filesystem::path& state_dir) {
  return select_key_store(kind, state_dir, StoreCallsPtr());
}

Result<keystore::KeyStorePtr, StateError> select_key_store(config::KeyStoreKind kind,
                                                           const std::filesystem::path& state_dir,
                                                           StoreCallsPtr calls) {
  // The factory holds its own reference to the calls, which keeps them alive on a probe thread
  // that outlasts the start.
  return select_key_store(kind, state_dir, [calls] { return open_secret_service(calls); }, KEY_STORE_PROBE_TIMEOUT);
}

namespace {
thread_local bool keep_running = false;  // plain threads only: never read in a coroutine
}  // namespace

// Saving the outer value lets guards nest: an inner one saves true and restores true, and only the
// outermost sets false again.
KeepCallsRunning::KeepCallsRunning() : outer_(keep_running) { keep_running = true; }
KeepCallsRunning::~KeepCallsRunning() { keep_running = outer_; }
bool KeepCallsRunning::active() { return keep_running; }

void StoreCalls::cancel_all(std::chrono::steady_clock::duration limit) {
  std::vector<std::function<void()>> cancels;
  std::unique_lock lock(mutex_);
  // Copied so that the callbacks run without the mutex, which a call needs in end() to leave the
  // register. A call that begins after this copy is not cancelled but is still waited for below.
  for (const auto& [id, cancel] : running_) cancels.push_back(cancel);
  lock.unlock();
  for (const auto& cancel : cancels) cancel();  // thread-safe, and never calls back in
  lock.lock();
  // Also returns when the limit passes with calls still running; the caller is not told which
  // happened.
  ended_.wait_for(lock, limit, [&] { return running_.empty(); });
}

bool StoreCalls::prompting() const {
  std::lock_guard lock(mutex_);
  return prompts_ > 0;
}

std::uint64_t StoreCalls::begin(std::function<void()> cancel) {
  std::lock_guard lock(mutex_);
  const auto id = next_++;
  running_.emplace(id, std::move(cancel));
  return id;
}

// Needed once for each begin: an id left in the register makes cancel_all wait out its whole
// limit.
void StoreCalls::end(std::uint64_t call) {
  std::lock_guard lock(mutex_);
  running_.erase(call);
  ended_.notify_all();
}

bool StoreCalls::prompted() const {
  std::lock_guard lock(mutex_);
  return prompted_;
}

void StoreCalls::prompt_shown(bool on) {
  std::lock_guard lock(mutex_);
  // A count rather than a flag, because calls can overlap: with two prompts up, closing one leaves
  // 1 and prompting() stays true.
  prompts_ += on ? 1 : -1;
  if (on) prompted_ = true;
}

Result<keystore::KeyStorePtr, StateError> select_key_store(config::KeyStoreKind kind,
                                                           const std::filesystem::path& state_dir,
                                                           const CredentialFactory& platform,
                                                           std::chrono::steady_clock::duration limit) {
  if (kind == config::KeyStoreKind::file) {
    log::info(LOG, "key store selected", {{"store", "file"}});
    // Nothing is read yet, so a missing or refused key file only shows at the first load.
    return keystore::KeyStorePtr(std::make_shared<keyfile::FileKeyStore>(state_dir / state::KEYS_CBOR));
  }
  struct stat st;
  // Any stat failure counts as absent; the value only chooses the hint that error_text appends.
  const bool db_absent = ::stat((state_dir / state::STATE_DB).c_str(), &st) != 0;

  using Probe = Result<keystore::KeyStorePtr, StateError>;
  auto got = detail::run_with_limit<Probe>(
      [platform]() -> Probe {
        auto credentials = platform();
        if (!credentials)
          return unexpected(StateError::key_store_unreachable(
              PlatformError{PlatformError::Kind::no_storage, "no credential store"}.detail()));
        auto store = std::make_shared<OsKeyStore>(std::move(credentials));
        // An absent identity is a successful probe: it shows that the store answers, and creating
        // keys is left to load_or_create_keys.
        auto probe = store->load(keystore::Entry::identity);  // a secret that came back wipes itself
        if (!probe) return unexpected(std::move(probe).error());
        return keystore::KeyStorePtr(std::move(store));
      },
      limit);

  if (got.outcome == detail::WaitOutcome::thread_failed)
    return unexpected(keystore::error_text(db_absent, StateError::io(IoError::from_errno(got.sys_error))));
  if (got.outcome == detail::WaitOutcome::no_answer)
    return unexpected(keystore::error_text(
        db_absent, StateError::key_store_unreachable(std::string(NO_ANSWER))));
  // Read only after both outcomes without an answer have returned.
  auto& probe = *got.value;
  if (probe) {
    log::info(LOG, "key store selected", {{"store", "os"}});
    return std::move(*probe);
  }
  // Bypasses error_text, which would turn it into KeyStoreUnreachable and lose the code.
  if (probe.error().code() == StateErrc::EntryMalformed) return unexpected(std::move(probe).error());
  return unexpected(keystore::error_text(db_absent, probe.error()));
}

bool is_no_answer(const StateError& e) {
  return e.code() == StateErrc::KeyStoreUnreachable && e.text_payload().starts_with(NO_ANSWER);
}

}  // namespace vantor::keystore_os

namespace vantor::keystore {

state::StateError error_text(bool state_db_absent, const state::StateError& e) {
  // An unreachable error contributes its bare payload, so a timeout reads "no answer within 5
  // seconds; ..." and still matches is_no_answer. Other errors contribute their formatted text.
  std::string detail = e.code() == state::StateErrc::KeyStoreUnreachable ? e.text_payload() : e.fmt();
  detail += state_db_absent ? "; for headless use set BRINDLEX_KEY_STORE=file" : "; start inside the user's session";
  return state::StateError::key_store_unreachable(std::move(detail));
}

}  // namespace vantor::keystore
