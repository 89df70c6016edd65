/*
 * Holds the two secrets in optional slots behind the KeyStore interface, so a test can inspect
 * what reached the store and how often it was called. The overrides that touch the slots do so
 * under one mutex, because a worker thread may still be in a call while the test looks on. Setting
 * load_error or create_error makes the matching calls fail before a slot is touched, though the
 * call is counted first.
 */
#pragma once
// A key store in memory for tests: counts its calls and can be told to fail.
#include <atomic>
#include <mutex>
#include <optional>

#include "keystore/key_store.hpp"

namespace vantor::testing {

class MemoryStore final : public keystore::KeyStore {
 public:
  explicit MemoryStore(bool os = false) : os_(os) {}

  Result<std::optional<keystore::Secret>, state::StateError> load(keystore::Entry e) override {
    std::lock_guard lk(mu_);
    ++loads;
    if (auto f = failure_for(load_error, e)) return unexpected(*f);
    return slot(e);
  }
  Result<void, state::StateError> create_both(const keystore::Secret& id, const keystore::Secret& sk) override {
    std::lock_guard lk(mu_);
    ++creates_both;
    if (create_error) return unexpected(*create_error);
    identity = id;
    state_key = sk;
    return {};
  }
  Result<void, state::StateError> create_one(keystore::Entry e, const keystore::Secret& s) override {
    std::lock_guard lk(mu_);
    ++creates_one;
    if (create_error) return unexpected(*create_error);
    // The check and the assignment share one lock hold, so two racing creates cannot both find the
    // slot empty.
    if (slot(e)) return unexpected(state::StateError(state::StateErrc::KeyStoreInconsistent));
    slot(e) = s;
    return {};
  }
  Result<void, state::StateError> delete_all() override {
    std::lock_guard lk(mu_);
    identity.reset();
    state_key.reset();
    return {};
  }
  Result<void, state::StateError> replace_state_key(const keystore::Secret& s) override {
    std::lock_guard lk(mu_);
    state_key = s;
    return {};
  }
  bool is_os_store() const override { return os_; }
  // For a caller that races a worker thread still inside the store.
  int creates_both_now() {
    std::lock_guard lk(mu_);
    return creates_both;
  }

  std::optional<keystore::Secret> identity, state_key;
  std::optional<state::StateError> load_error;      // for every load, or only for load_error_entry
  std::optional<keystore::Entry> load_error_entry;
  std::optional<state::StateError> create_error;
  int loads = 0, creates_both = 0, creates_one = 0;

 private:
  // Takes no lock itself: the callers already hold mu_, which is not recursive.
  std::optional<keystore::Secret>& slot(keystore::Entry e) {
    return e == keystore::Entry::identity ? identity : state_key;
  }
  std::optional<state::StateError> failure_for(const std::optional<state::StateError>& f, keystore::Entry e) const {
    // With load_error_entry set to identity, a state_key load gets nullopt here and goes on to its
    // slot.
    if (!f || (load_error_entry && *load_error_entry != e)) return std::nullopt;
    return f;
  }
  std::mutex mu_;
  bool os_;
};

inline keystore::Secret secret_of(std::uint8_t fill) {
  keystore::Secret s;
  for (auto& b : s.reveal_mut()) b = fill;
  return s;
}

inline bool same(const keystore::Secret& a, const keystore::Secret& b) {
  return std::equal(a.reveal().begin(), a.reveal().end(), b.reveal().begin());
}

}  // namespace vantor::testing
