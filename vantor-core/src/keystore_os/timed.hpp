#pragma once
// A key store whose every call runs on a thread of its own and is given up after a
// time limit (KeyStoreTimeout); the abandoned call still runs to its end, and a new
// device's keys that it writes then are removed again. An optional
// observer hears after each call whether the store answered.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "keystore/key_store.hpp"
#include "util/named_mutex.hpp"

namespace vantor::keystore_os {

constexpr std::chrono::seconds ENGINE_KEY_STORE_LIMIT{5};

// true: the store answered; false: it did not answer or was unreachable. Any thread.
using KeyStoreObserver = std::shared_ptr<const std::function<void(bool answered)>>;

// The engine's condition "key store unreachable" (number 0): raised when the store
// does not answer, cleared when it does. `set_condition(number, on)` is the engine's
// condition set.
constexpr std::uint8_t KEY_STORE_UNREACHABLE_CONDITION = 0;
KeyStoreObserver condition_observer(std::function<void(std::uint8_t condition, bool on)> set_condition);

class TimedKeyStore final : public keystore::KeyStore {
 public:
  TimedKeyStore(keystore::KeyStorePtr inner, std::chrono::steady_clock::duration limit)
      : inner_(std::move(inner)), limit_(limit) {}

  void set_observer(KeyStoreObserver observer);

  Result<std::optional<keystore::Secret>, state::StateError> load(keystore::Entry e) override;
  Result<void, state::StateError> create_both(const keystore::Secret& identity,
                                              const keystore::Secret& state_key) override;
  Result<void, state::StateError> create_one(keystore::Entry e, const keystore::Secret& secret) override;
  Result<void, state::StateError> delete_all() override;
  Result<void, state::StateError> replace_state_key(const keystore::Secret& secret) override;
  bool is_os_store() const override { return inner_->is_os_store(); }

 private:
  void report(const state::StateError* error);
  template <class T, class F, class Late>
  Result<T, state::StateError> timed(F work, Late late);

  keystore::KeyStorePtr inner_;
  std::chrono::steady_clock::duration limit_;
  Mutexed<KeyStoreObserver> observer_{"key store observer mutex"};
};

}  // namespace vantor::keystore_os
