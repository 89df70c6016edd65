#include "keystore_os/timed.hpp"

#include "keystore_os/os_store.hpp"
#include "keystore_os/worker.hpp"
#include "util/log.hpp"

namespace vantor::keystore_os {

using state::StateErrc;
using state::StateError;

namespace {
constexpr std::string_view LOG = "vantor_core::keystore_os";
// A late answer with nothing to take back: a read, a deletion, a replaced key (the
// old one is gone either way), or one entry added beside one already in that store.
constexpr auto keep_late = [](auto&) {};
}  // namespace

KeyStoreObserver condition_observer(std::function<void(std::uint8_t, bool)> set_condition) {
  return std::make_shared<const std::function<void(bool)>>(
      [set_condition = std::move(set_condition)](bool answered) {
        set_condition(KEY_STORE_UNREACHABLE_CONDITION, !answered);
      });
}

void TimedKeyStore::set_observer(KeyStoreObserver observer) {
  auto slot = observer_.lock();
  if (!slot) return;  // poisoned: the new observer is dropped
  **slot = std::move(observer);
}

void TimedKeyStore::report(const StateError* error) {
  if (error) {
    const auto c = error->code();
    // Only reachability is reported; a malformed or inconsistent entry says nothing about it.
    if (c != StateErrc::KeyStoreUnreachable && c != StateErrc::KeyStoreTimeout && c != StateErrc::Io) return;
  }
  KeyStoreObserver observer;
  {
    auto slot = observer_.lock();
    if (!slot) return;
    observer = **slot;
  }
  if (observer && *observer) (*observer)(error == nullptr);
}

template <class T, class F, class Late>
Result<T, StateError> TimedKeyStore::timed(F work, Late late) {
  using R = Result<T, StateError>;
  auto got = detail::run_with_limit<R>(std::move(work), limit_, std::move(late));
  R result = unexpected(StateError(StateErrc::KeyStoreTimeout));
  if (got.outcome == detail::WaitOutcome::thread_failed)
    result = unexpected(StateError::io(IoError::from_errno(got.sys_error)));
  else if (got.outcome == detail::WaitOutcome::answered)
    result = std::move(*got.value);
  report(result ? nullptr : &result.error());
  return result;
}

Result<std::optional<keystore::Secret>, StateError> TimedKeyStore::load(keystore::Entry e) {
  return timed<std::optional<keystore::Secret>>([inner = inner_, e] { return inner->load(e); }, keep_late);
}

Result<void, StateError> TimedKeyStore::create_both(const keystore::Secret& identity,
                                                   const keystore::Secret& state_key) {
  // The worker owns copies of the secrets and wipes them before it answers.
  auto work = [inner = inner_, id = identity, sk = state_key]() mutable {
    auto r = inner->create_both(id, sk);
    secure_zero(id.reveal_mut().data(), id.size());
    secure_zero(sk.reveal_mut().data(), sk.size());
    return r;
  };
  // A new device's keys written after its start gave up belong to no device: a start
  // that follows makes its own. None of them may stay in a store nobody reads.
  auto undo = [inner = inner_](Result<void, StateError>& landed) {
    if (!landed) return;
    KeepCallsRunning uncut;
    auto removed = inner->delete_all();
    if (removed)
      log::info(LOG, "keys written after their start gave up were removed");
    else
      log::warn(LOG, "keys written after their start gave up could not be removed", {{"error", removed.error().fmt()}});
  };
  return timed<void>(std::move(work), std::move(undo));
}

Result<void, StateError> TimedKeyStore::create_one(keystore::Entry e, const keystore::Secret& secret) {
  return timed<void>([inner = inner_, e, s = secret]() mutable {
    auto r = inner->create_one(e, s);
    secure_zero(s.reveal_mut().data(), s.size());
    return r;
  }, keep_late);
}

Result<void, StateError> TimedKeyStore::delete_all() {
  return timed<void>([inner = inner_] { return inner->delete_all(); }, keep_late);
}

Result<void, StateError> TimedKeyStore::replace_state_key(const keystore::Secret& secret) {
  return timed<void>([inner = inner_, s = secret]() mutable {
    auto r = inner->replace_state_key(s);
    secure_zero(s.reveal_mut().data(), s.size());
    return r;
  }, keep_late);
}

}  // namespace vantor::keystore_os
