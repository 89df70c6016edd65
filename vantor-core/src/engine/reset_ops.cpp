// The steps a device reset and its preview are built from: opening the key store with
// a time limit, the refusal rules, removals that report how far they got, and the
// read-back. Nothing here logs; the desktop shows the texts.
#include <sys/stat.h>

#include <system_error>

#include "crypto/x25519.hpp"
#include "crypto/derive.hpp"
#include "engine/reset.hpp"
#include "fsutil/remove.hpp"
#include "keyfile/keyfile.hpp"
#include "keystore_os/timed.hpp"
#include "keystore_os/worker.hpp"
#include "state/files.hpp"
#include "state_dir/state_dir.hpp"

namespace vantor::reset {
namespace {

// lstat looks at the link itself, so a symbolic link whose target is gone still counts as
// existing.
bool exists_no_follow(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Sorts one load into a status. A malformed entry and a key file with too wide permissions are
// findings rather than errors, because refusal_for has to judge them; other failures go back to
// the caller. The secret is filled only when the status is present.
Result<LoadedEntry, state::StateError> load_entry(keystore::KeyStore& store, keystore::Entry e) {
  auto got = store.load(e);
  LoadedEntry out;
  if (got) {
    if (*got) {
      out.status = EntryStatus::present;
      out.secret = std::move(**got);
    } else {
      out.status = EntryStatus::absent;
    }
    return out;
  }
  switch (got.error().code()) {
    case state::StateErrc::EntryMalformed: out.status = EntryStatus::malformed; return out;
    case state::StateErrc::KeyFileTooOpen: out.status = EntryStatus::not_readable; return out;
    default: return unexpected(std::move(got).error());
  }
}

state::ResetError unreachable(std::string detail) {
  return state::ResetError::refused(ResetRefusal::key_store_unreachable(std::move(detail)));
}

Result<keystore::KeyStorePtr, state::ResetError> make_os_store(const ResetOptions& o) {
  // The factory is copied into the closure, which therefore holds no reference to the options and
  // stays valid even if it runs on after this function has returned.
  auto factory = o.os_store_factory;
  auto made = keystore_os::detail::run_with_limit<keystore_os::CredentialStorePtr>(
      [factory] { return factory ? factory() : keystore_os::open_secret_service(); }, o.key_store_timeout);
  if (made.outcome == keystore_os::detail::WaitOutcome::thread_failed)
    return unexpected(unreachable(std::error_code(made.sys_error, std::generic_category()).message()));
  // An answer that carries a null store is treated like no answer. The value is read only once the
  // outcome is known to be answered, so the order of the two tests matters.
  if (made.outcome != keystore_os::detail::WaitOutcome::answered || !*made.value)
    return unexpected(unreachable("no answer within the time limit"));
  return keystore::KeyStorePtr(std::make_shared<keystore_os::OsKeyStore>(std::move(*made.value)));
}

}  // namespace

// Each choice the user confirmed must equal the one about to be carried out; a single difference
// makes the confirmation void. The paths are compared as text only, without touching the disk, so
// a link and its target count as different directories.
bool confirmed(const ResetOptions& o, const ResetConfirmation& c) {
  // Component by component, so "a//b/" and "a/b" name the same directory.
  auto components = [](const std::filesystem::path& p) {
    auto n = p.lexically_normal();
    // Normalizing "a//b/" gives "a/b/", whose file name is empty, and its parent path is then
    // "a/b". The root "/" has no file name either, but it has no relative part and is left as it
    // is.
    if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
    return n;
  };
  return components(o.state_dir) == components(c.state_dir) && o.keep_identity == c.keep_identity &&
         o.key_store == c.store && o.os_named == c.os_named && o.wipe_all == c.wipe_all;
}

// Picks the store, wraps it in the time limit and loads both entries once, so that refusal_for can
// decide from plain facts. Failures come back as a KeyStoreUnreachable refusal, while a missing or
// malformed entry is only recorded as a status.
Result<OpenedStore, state::ResetError> open_key_store(const ResetOptions& o) {
  OpenedStore out;
  out.kind = o.key_store;
  // Looked up whichever store is selected, because a key file next to the OS store is one of the
  // grounds for a refusal.
  out.key_file_exists = exists_no_follow(o.state_dir / state::KEYS_CBOR);
  keystore::KeyStorePtr inner;
  switch (o.key_store) {
    case StoreKind::host:
      inner = o.host_store;
      // Tested before the wrapping below: the timed store around a null pointer would itself be
      // non-null and hide the missing store.
      if (!inner) return unexpected(unreachable("no key store was handed in"));
      break;
    case StoreKind::file:
      inner = std::make_shared<keyfile::FileKeyStore>(o.state_dir / state::KEYS_CBOR);
      break;
    case StoreKind::os: {
      auto made = make_os_store(o);
      if (!made) return unexpected(std::move(made).error());
      inner = std::move(*made);
      break;
    }
  }
  out.os_in_use = o.key_store == StoreKind::os;
  out.store = std::make_shared<keystore_os::TimedKeyStore>(std::move(inner), o.key_store_timeout);
  auto identity = load_entry(*out.store, keystore::Entry::identity);
  if (!identity) return unexpected(unreachable(key_store_error_text(identity.error())));
  out.identity = std::move(*identity);
  auto state_key = load_entry(*out.store, keystore::Entry::state_key);
  if (!state_key) return unexpected(unreachable(key_store_error_text(state_key.error())));
  out.state_key = std::move(*state_key);
  return out;
}

// The order of the rules decides which refusal the user sees. A foreign database comes first and
// holds for every store kind, even with wipe_all. Next comes an identity that cannot be kept, and
// last the two rules that guard an OS store nobody named.
std::optional<ResetRefusal> refusal_for(const ResetOptions& o, const OpenedStore& s, const DbFacts& db) {
  if (db.foreign_reason)
    return ResetRefusal::foreign_state_db((o.state_dir / state::STATE_DB).string(), *db.foreign_reason);
  if (o.keep_identity && s.identity.status != EntryStatus::present) {
    const char* why = s.identity.status == EntryStatus::absent      ? "missing"
                      : s.identity.status == EntryStatus::malformed ? "malformed"
                                                                    : "not readable";
    return ResetRefusal::identity_not_keepable(why);
  }
  if (s.kind == StoreKind::host) return std::nullopt;
  // With the OS store selected, neither os_named nor wipe_all set and a key file present, the
  // result is KeyFileWithOsStore. Setting os_named lets the same reset through.
  const bool named = s.kind == StoreKind::file || o.os_named || o.wipe_all;
  if (named) return std::nullopt;
  if (s.key_file_exists) return ResetRefusal{ResetRefusal::Kind::KeyFileWithOsStore, {}, {}};
  // Anything but absent counts as an entry here, so a malformed one also stops the reset.
  if (db.missing && (s.identity.status != EntryStatus::absent || s.state_key.status != EntryStatus::absent))
    return ResetRefusal{ResetRefusal::Kind::OsEntryWithoutStateDb, {}, {}};
  return std::nullopt;
}

// Meant for steps after the first change: the Unfinished text tells the user to run the reset
// again, where a refusal would claim that nothing was changed.
state::ResetError key_store_step_failed(const state::StateError& e) {
  return state::ResetError::unfinished("the key store operation failed (" + e.fmt() + ")");
}

state::ResetError io_step_failed(const std::filesystem::path& path, const IoError& e) {
  return state::ResetError::unfinished(path.string() + " could not be removed (" + std::string(kind_name(e.kind)) + ")");
}

// The unreachable case yields its bare payload, since the refusal text built around it already
// says that the key store cannot be reached.
std::string key_store_error_text(const state::StateError& e) {
  if (e.code() == state::StateErrc::KeyStoreUnreachable) return e.text_payload();
  return e.fmt();
}

// Gives an empty string when no key pair can be derived, so callers must be ready to show no
// fingerprint.
std::string identity_fingerprint(const keystore::Secret& identity) {
  auto pair = crypto::x25519_keypair(identity);
  if (!pair) return {};
  return crypto::fingerprint(pair->public_key);
}

// Collects the differences of all bytes without leaving early, so the running time does not tell
// where two secrets differ. Bytes 0x0f and 0x0e leave bit 0x01 set in diff, and no later byte can
// clear it.
bool ct_eq_32(const keystore::Secret& a, const keystore::Secret& b) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < keystore::SECRET_LEN; ++i) diff |= a.reveal()[i] ^ b.reveal()[i];
  return diff == 0;
}

// Stops at the first file that cannot be removed. Files already gone are no failure, so a repeated
// reset gets past those an earlier run removed.
Result<void, state::ResetError> remove_listed_files(const ResetOptions& o, const std::vector<std::filesystem::path>& paths) {
  for (const auto& p : paths)
    if (auto r = fsutil::remove_file_if_present(p); !r) return unexpected(io_step_failed(p, r.error()));
  state_dir::flush_dir(o.state_dir);
  return {};
}

Result<void, state::ResetError> remove_tree(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing path is already the wanted result, which keeps a repeated reset from failing here.
    if (errno == ENOENT) return {};
    return unexpected(state::ResetError::unfinished(path.string() + " could not be read (" +
                                                    std::string(kind_name(kind_from_errno(errno))) + ")"));
  }
  // A symbolic link lands here even when it points to a directory, because lstat did not follow
  // it: the link is removed and its target stays.
  if (!S_ISDIR(st.st_mode)) {
    if (auto r = fsutil::remove_file(path); !r) return unexpected(io_step_failed(path, r.error()));
    return {};
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // does not follow links inside the tree
  if (ec && ec != std::errc::no_such_file_or_directory)
    return unexpected(io_step_failed(path, IoError::from_errno(ec.value())));
  return {};
}

// Checks the result against the store and the disk instead of relying on the removal calls.
// Findings are collected rather than returned at the first one, so a single error names everything
// left over.
Result<void, state::ResetError> verify_reset(keystore::KeyStore& store, const std::vector<std::filesystem::path>& paths,
                                             const keystore::Secret* kept_identity, const keystore::Secret* new_state_key) {
  std::vector<std::string> notes;
  for (const auto& p : paths)
    if (exists_no_follow(p)) notes.push_back(p.string());
  auto matches = [&](keystore::Entry e, const keystore::Secret& want) {
    auto got = store.load(e);
    return got && *got && ct_eq_32(**got, want);
  };
  // Both pointers must be set for the identity-keeping check. If either is null, the reset is
  // checked as a full one and both entries must be gone.
  if (kept_identity && new_state_key) {
    if (!matches(keystore::Entry::identity, *kept_identity))
      notes.emplace_back("the identity entry was not read back unchanged");
    if (!matches(keystore::Entry::state_key, *new_state_key))
      notes.emplace_back("the state-key entry does not read back as the new key");
  } else {
    for (auto e : {keystore::Entry::identity, keystore::Entry::state_key}) {
      auto got = store.load(e);
      // Only a successful load that finds no entry proves the removal; a load that fails is
      // reported as an entry still there.
      if (!got || *got) notes.push_back("the " + std::string(keystore::user_name(e)) + " entry is still there");
    }
  }
  if (notes.empty()) return {};
  std::string joined;
  // The separator goes in front of each note but the first, so notes "a" and "b" become "a; b".
  for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
  return unexpected(state::ResetError::unfinished("read-back found: " + joined));
}

}  // namespace vantor::reset
