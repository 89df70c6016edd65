#pragma once
// The device's two secrets at engine start: loaded, or made only where no engine state
// exists yet, so a lost or unselected key store entry stops the start instead of
// silently creating a second device.
#include <array>
#include <cstdint>
#include <filesystem>

#include "keystore/key_store.hpp"

namespace vantor::keystore {

struct DeviceKeys {
  Secret identity_private;
  std::array<std::uint8_t, 32> identity_public{};
  Secret state_key;

  DeviceKeys() = default;
  DeviceKeys(const DeviceKeys&) = default;
  DeviceKeys& operator=(const DeviceKeys&) = default;
  ~DeviceKeys() { wipe(identity_public); }
};

// holds_state: state.db already holds engine state.
Result<DeviceKeys, state::StateError> load_or_create_keys(KeyStore& store, bool holds_state);

// EntryMissing, StateKeyMismatch or EntryMalformed from the OS store while keys.cbor
// lies in the state directory: most likely this process did not select the key file.
state::StateError explain_missing_entry(const std::filesystem::path& state_dir, const KeyStore& store,
                                        state::StateError error);

}  // namespace vantor::keystore

namespace vantor::state {

// SQLITE_NOTADB: StateDamaged when state.db starts with the SQLite header, else
// ForeignState "it is not an SQLite database". Anything else unchanged.
StateError explain_open_failure(const std::filesystem::path& state_dir, StateError error);
// explain_open_failure, then keystore::explain_missing_entry.
StateError explain_open_error(StateError error, const std::filesystem::path& state_dir,
                              const keystore::KeyStore& store);

}  // namespace vantor::state
