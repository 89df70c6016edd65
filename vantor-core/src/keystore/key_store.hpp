#pragma once
// Where the device's two 32-byte secrets live: the OS credential store or keys.cbor.
// Every operation except is_os_store may block; callers use the blocking pool or the
// timed store.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "state/error.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::keystore {

enum class Entry : std::uint8_t { identity = 0, state_key = 1 };

// "identity", "state-key"
constexpr std::string_view user_name(Entry e) { return e == Entry::identity ? "identity" : "state-key"; }

constexpr std::size_t SECRET_LEN = 32;
using Secret = SecretArray<SECRET_LEN>;

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // No secret for an absent entry; EntryMalformed for a value that is not a secret.
  virtual Result<std::optional<Secret>, state::StateError> load(Entry entry) = 0;
  // Both entries of a new device, identity first.
  virtual Result<void, state::StateError> create_both(const Secret& identity, const Secret& state_key) = 0;
  // One entry that must be absent; a present one gives KeyStoreInconsistent.
  virtual Result<void, state::StateError> create_one(Entry entry, const Secret& secret) = 0;
  // Identity, then state key; absent entries are no error.
  virtual Result<void, state::StateError> delete_all() = 0;
  virtual Result<void, state::StateError> replace_state_key(const Secret& secret) = 0;
  // Never blocks.
  virtual bool is_os_store() const = 0;
};

using KeyStorePtr = std::shared_ptr<KeyStore>;

}  // namespace vantor::keystore
