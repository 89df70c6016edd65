/*
 * Settles the device's two secrets at start and turns start errors into ones that name a likelier
 * cause. load_or_create_keys loads both entries before it writes anything, stores whatever it
 * generates before handing it out, and derives the public key last. The explain functions return
 * the error they were given unless a look into the state directory supports a more specific one.
 */
#include "keystore/device_keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "crypto/random.hpp"
#include "crypto/x25519.hpp"
#include "state/db_files.hpp"
#include "state/files.hpp"

namespace vantor::keystore {
namespace {

using state::StateErrc;
using state::StateError;

Result<Secret, StateError> fresh_secret() {
  Secret s;
  if (!crypto::fill_random(s.reveal_mut())) return unexpected(StateError(StateErrc::RandomFailure));
  return s;
}

}  // namespace

Result<DeviceKeys, StateError> load_or_create_keys(KeyStore& store, bool holds_state) {
  auto identity = store.load(Entry::identity);
  if (!identity) return unexpected(std::move(identity).error());
  auto state_key = store.load(Entry::state_key);  // on failure `identity` wipes itself
  if (!state_key) return unexpected(std::move(state_key).error());

  // References into the two results, so a secret created below lands in the same optionals the end
  // of the function reads.
  std::optional<Secret>& id = *identity;
  std::optional<Secret>& sk = *state_key;
  if (holds_state) {
    if (!id || !sk) return unexpected(StateError(StateErrc::EntryMissing));
  } else if (!id && !sk) {
    auto new_id = fresh_secret();
    if (!new_id) return unexpected(std::move(new_id).error());
    auto new_sk = fresh_secret();
    if (!new_sk) return unexpected(std::move(new_sk).error());
    if (auto r = store.create_both(*new_id, *new_sk); !r) return unexpected(std::move(r).error());
    id = std::move(*new_id);
    sk = std::move(*new_sk);
  } else if (!sk) {
    // Passes only on a store that keeps its entries apart: FileKeyStore answers create_one with
    // KeyStoreInconsistent.
    auto fresh = fresh_secret();
    if (!fresh) return unexpected(std::move(fresh).error());
    if (auto r = store.create_one(Entry::state_key, *fresh); !r) return unexpected(std::move(r).error());
    sk = std::move(*fresh);
  } else if (!id) {
    auto fresh = fresh_secret();
    if (!fresh) return unexpected(std::move(fresh).error());
    if (auto r = store.create_one(Entry::identity, *fresh); !r) return unexpected(std::move(r).error());
    id = std::move(*fresh);
  }

  // Each branch above has either returned or left both optionals filled, so the dereferences from
  // here on are valid.
  auto pair = crypto::x25519_keypair(*id);
  if (!pair) return unexpected(StateError::io_other("the identity key cannot be used"));
  DeviceKeys keys;
  keys.identity_private = *id;
  keys.identity_public = pair->public_key;
  keys.state_key = *sk;
  return keys;
}

StateError explain_missing_entry(const std::filesystem::path& state_dir, const KeyStore& store, StateError error) {
  const auto c = error.code();
  if (c != StateErrc::EntryMissing && c != StateErrc::StateKeyMismatch && c != StateErrc::EntryMalformed) return error;
  if (!store.is_os_store()) return error;
  struct stat st;
  // lstat does not follow links, so even a dangling link named keys.cbor counts as present. If the
  // lookup fails for whatever reason, the original error stands.
  if (::lstat((state_dir / state::KEYS_CBOR).c_str(), &st) != 0) return error;
  return StateError(StateErrc::KeyFileNotSelected);
}

}  // namespace vantor::keystore

namespace vantor::state {

StateError explain_open_failure(const std::filesystem::path& state_dir, StateError error) {
  const auto* db = error.db_error();
  if (!db || db->kind != DbError::Kind::sqlite || db->primary_code() != SQLITE_CODE_NOTADB) return error;
  if (is_sqlite_file(state_dir / STATE_DB)) return StateError(StateErrc::StateDamaged);
  return StateError::foreign_state("it is not an SQLite database");
}

StateError explain_open_error(StateError error, const std::filesystem::path& state_dir,
                              const keystore::KeyStore& store) {
  // The order lets both explanations apply: an error the inner call leaves alone still reaches the
  // key file check, while its StateDamaged passes through unchanged.
  return keystore::explain_missing_entry(state_dir, store, explain_open_failure(state_dir, std::move(error)));
}

}  // namespace vantor::state
