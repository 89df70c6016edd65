/*
 * Keeps a mutex-guarded table of running pairings and moves each entry from waiting (inviter) or
 * dialing (joiner) through bound and sas to confirmed. insert adds an entry; finish or shutdown
 * removes it. start_sas parks a one-shot reply in the entry, and decide_sas or cancel takes it out
 * and answers it. publish_session and publish_sas run with the mutex held, so the host must not
 * call back into the manager from them.
 */
#include "engine/pairing_mgr/manager.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "clock/timestamp.hpp"
#include "crypto/derive.hpp"

namespace vantor::engine::pairing_mgr {

using protocol::ErrorCode;

// Call with mutex_ held. A join task or a null invitation counts as not claimed.
bool PairingManager::claimed(const Entry& e) {
  auto* inv = std::get_if<std::shared_ptr<Invitation>>(&e.owner);
  return inv && *inv && (*inv)->status() == InvitationStatus::claimed;
}

// Shows a field only in the states where it applies, whatever the entry still stores. In
// confirmed, for example, the deadline, fingerprint and name remain but the digits are gone; the
// expiry appears only while waiting.
protocol::api::PairingSession PairingManager::record_of(const Handle& h, const Entry& e) {
  protocol::api::PairingSession r;
  r.handle = h;
  r.role = e.role;
  r.state = e.state;
  if (e.expires_at && e.state == PairingState::waiting) r.expires_at = e.expires_at;
  if (e.sas && (e.state == PairingState::sas || e.state == PairingState::confirmed)) {
    r.decision_deadline = e.sas->decision_deadline;
    r.remote_fingerprint = e.sas->remote_fingerprint;
    r.remote_name = e.sas->remote_name;
    if (e.state == PairingState::sas) r.sas = e.sas->sas;
  }
  if (e.role == PairingRole::inviter && e.state == PairingState::waiting) r.relay_class = e.relay_class;
  return r;
}

// A new invitation takes over as the current one unless the old one is claimed. The replaced
// handle is returned and its entry stays in the table, so ending it is left to the caller. Joins
// leave current_ alone and return an empty optional.
Result<std::optional<Handle>, api::ApiError> PairingManager::insert(const Handle& h, PairingOwner owner,
                                                                    PairingRole role,
                                                                    std::optional<std::uint64_t> expires_at) {
  std::unique_lock lock(mutex_);
  std::optional<Handle> previous;
  if (role == PairingRole::inviter) {
    if (current_) {
      auto it = table_.find(*current_);
      if (it != table_.end() && claimed(it->second)) {
        lock.unlock();  // the refused invitation is released outside the lock
        return unexpected(api::ApiError::make(ErrorCode::PolicyDenied, "a pairing is in progress"));
      }
    }
    previous = current_;
    current_ = h;
  }
  Entry e;
  e.owner = std::move(owner);
  e.expires_at = expires_at;
  e.seq = next_seq_;
  // Stops at the maximum instead of wrapping, which would sort new pairings ahead of old ones in
  // list.
  if (next_seq_ != UINT64_MAX) ++next_seq_;
  e.role = role;
  e.state = role == PairingRole::inviter ? PairingState::waiting : PairingState::dialing;
  // The record is built first because the next line moves the entry away.
  host_->publish_session(record_of(h, e), false);
  table_.insert_or_assign(h, std::move(e));
  return previous;
}

// The outcome depends on how far the pairing is. Waiting or dialing: the owner is stopped and the
// pairing finishes as Cancelled. In sas: the pending decision is answered with a rejection. Bound,
// confirmed, or claimed before sas: refused.
Result<void, api::ApiError> PairingManager::cancel(const Handle& h) {
  std::optional<rt::Reply<bool>> reject;
  {
    std::lock_guard lock(mutex_);
    auto it = table_.find(h);
    if (it == table_.end()) return unexpected(api::ApiError{ErrorCode::NotFound, std::nullopt});
    auto& e = it->second;
    // Checked apart from the state, because an invitation can be claimed while its entry still
    // says waiting.
    const bool inv_claimed = claimed(e);
    if (inv_claimed && e.state != PairingState::sas)
      return unexpected(api::ApiError::make(ErrorCode::PolicyDenied, "the pairing is in progress; reject the SAS to end it"));
    if (!inv_claimed && (e.state == PairingState::waiting || e.state == PairingState::dialing)) {
      if (auto* task = std::get_if<rt::TaskHandle>(&e.owner)) {
        // Set under the mutex so that bind_joiner refuses the join in the gap between this abort
        // and the removal in finish.
        e.cancelled = true;
        task->abort();
      } else if (auto* inv = std::get_if<std::shared_ptr<Invitation>>(&e.owner); inv && *inv) {
        (*inv)->cancel();
      }
    } else if (e.state == PairingState::bound || e.state == PairingState::confirmed) {
      return unexpected(api::ApiError::make(ErrorCode::PolicyDenied, "the pairing is in progress; reject the SAS to end it"));
    } else {
      // Reached in sas. A rejection through decide_sas leaves the state at sas but takes the
      // reply, so a cancel after it ends here.
      if (!e.decision) return unexpected(api::ApiError::make(ErrorCode::PolicyDenied, "the SAS was decided already"));
      reject = std::move(e.decision);
      // A moved-from optional still holds a value; without the reset the entry would seem to have
      // a decision pending.
      e.decision.reset();
    }
  }
  if (reject) {
    reject->send(false);  // the session ends itself with SasRejectedLocally
    return {};
  }
  PairingOutcome out;
  out.code = ErrorCode::Cancelled;
  // finish locks mutex_ itself, so it has to run after the block above has released it. If the
  // pairing ended in between, finish does nothing and cancel still reports success.
  finish(h, std::move(out));
  return {};
}

// The caller that removes the entry publishes the end; a second finish for the same handle finds
// nothing and returns silently.
void PairingManager::finish(const Handle& h, PairingOutcome outcome) {
  // Declared outside the lock so that the owner and any pending reply are destroyed after the
  // mutex is released.
  std::optional<Entry> removed;
  {
    std::lock_guard lock(mutex_);
    if (current_ == h) current_.reset();
    auto it = table_.find(h);
    if (it == table_.end()) return;
    removed.emplace(std::move(it->second));
    table_.erase(it);
  }
  PairingFinished f;
  f.handle = h;
  f.success = outcome.peer_id.has_value();
  if (f.success) {
    f.peer_id = outcome.peer_id;
  } else {
    f.error_code = outcome.code.number();
    if (outcome.code == ErrorCode::PairingExpired) f.relay_class = outcome.relay_class;
  }
  // Published without the lock, yet still after the pairing's session events: those need the
  // entry, which is already erased.
  host_->publish_finished(f);
  if (std::holds_alternative<std::shared_ptr<Invitation>>(removed->owner)) host_->clear_private_copy(h);
  // Dropping the entry drops a pending decision (its waiter reads a rejection); a join
  // task is not aborted by this.
}

// The table is ordered by handle bytes, so the records are sorted by sequence number to give
// insertion order.
std::vector<protocol::api::PairingSession> PairingManager::list() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::uint64_t, protocol::api::PairingSession>> all;
  for (const auto& [h, e] : table_) all.emplace_back(e.seq, record_of(h, e));
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<protocol::api::PairingSession> out;
  for (auto& [seq, r] : all) out.push_back(std::move(r));
  return out;
}

// A step applies only from the state right before it; others are ignored without an event. Step 2
// while bound does nothing, and step 1 after store_sas_stage has already moved the entry to sas
// publishes no duplicate.
void PairingManager::set_state(const Handle& h, std::uint8_t step) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(h);
  if (it == table_.end()) return;
  auto& e = it->second;
  const auto first = e.role == PairingRole::inviter ? PairingState::waiting : PairingState::dialing;
  std::optional<PairingState> to;
  if (step == 0 && e.state == first) to = PairingState::bound;
  if (step == 1 && e.state == PairingState::bound) to = PairingState::sas;
  if (step == 2 && e.state == PairingState::sas) to = PairingState::confirmed;
  if (!to) return;
  e.state = *to;
  host_->publish_session(record_of(h, e), false);
}

// Checks and changes the state under one lock, so a concurrent cancel either comes first and makes
// this return false, or finds the entry bound and is refused.
bool PairingManager::bind_joiner(const Handle& h) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(h);
  if (it == table_.end()) return false;
  auto& e = it->second;
  if (!std::holds_alternative<rt::TaskHandle>(e.owner) || e.cancelled || e.state != PairingState::dialing) return false;
  e.state = PairingState::bound;
  host_->publish_session(record_of(h, e), false);
  return true;
}

void PairingManager::set_relay_class(const Handle& h, std::optional<RelayClass> c) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(h);
  if (it == table_.end() || it->second.relay_class == c) return;
  it->second.relay_class = c;
  // Outside waiting the class is stored silently, since record_of would not show it.
  if (it->second.state == PairingState::waiting) host_->publish_session(record_of(h, it->second), true);
}

// Goes through record_of, so the answer is empty once the pairing has left waiting, even if a
// class is stored.
std::optional<RelayClass> PairingManager::relay_class_of(const Handle& h) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(h);
  if (it == table_.end()) return std::nullopt;
  return record_of(h, it->second).relay_class;
}

// The returned pointer keeps the invitation alive after unlocking, but it may close or be claimed
// meanwhile.
std::optional<std::pair<Handle, std::shared_ptr<Invitation>>> PairingManager::current_invitation() const {
  std::lock_guard lock(mutex_);
  if (!current_) return std::nullopt;
  auto it = table_.find(*current_);
  if (it == table_.end()) return std::nullopt;
  auto* inv = std::get_if<std::shared_ptr<Invitation>>(&it->second.owner);
  if (!inv || !*inv || !(*inv)->is_open()) return std::nullopt;
  return std::make_pair(*current_, *inv);
}

// Stricter than current_invitation: the entry must still be waiting and the invitation unclaimed.
bool PairingManager::is_current_invitation(const Handle& h) const {
  std::lock_guard lock(mutex_);
  if (current_ != h) return false;
  auto it = table_.find(h);
  if (it == table_.end() || it->second.state != PairingState::waiting) return false;
  auto* inv = std::get_if<std::shared_ptr<Invitation>>(&it->second.owner);
  return inv && *inv && (*inv)->is_open() && (*inv)->status() != InvitationStatus::claimed;
}

// Empties the table first and stops the owners outside the lock. No finished events are published,
// and a later finish for these handles finds no entry.
void PairingManager::shutdown() {
  std::map<Handle, Entry> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(table_);
    current_.reset();
  }
  for (auto& [h, e] : taken) {
    if (auto* task = std::get_if<rt::TaskHandle>(&e.owner)) task->abort();
    else if (auto* inv = std::get_if<std::shared_ptr<Invitation>>(&e.owner); inv && *inv) (*inv)->cancel();
  }
}

void PairingManager::store_sas_stage(const Handle& h, SasStage stage, rt::Reply<bool> decision) {
  // Declared before the lock, so a replaced reply is destroyed after the mutex is released.
  std::optional<rt::Reply<bool>> dropped;
  std::lock_guard lock(mutex_);
  auto it = table_.find(h);
  if (it == table_.end()) return;  // the reply goes with us: its waiter reads a rejection
  auto& e = it->second;
  // Copied, because the prompt below takes the original.
  e.sas = stage;
  if (e.decision) dropped = std::move(e.decision);
  e.decision = std::move(decision);
  if (e.state == PairingState::bound) {
    e.state = PairingState::sas;
    host_->publish_session(record_of(h, e), false);
  }
  host_->publish_sas(SasPrompt{h, std::move(stage)});
}

Result<void, api::ApiError> PairingManager::decide_sas(const Handle& h, bool accept) {
  std::optional<rt::Reply<bool>> sender;
  {
    std::lock_guard lock(mutex_);
    auto it = table_.find(h);
    if (it == table_.end()) return unexpected(api::ApiError{ErrorCode::NotFound, std::nullopt});
    auto& e = it->second;
    // Taking the reply out makes the decision single-use: a second call finds none and gets
    // ProtocolViolation.
    sender = std::move(e.decision);
    e.decision.reset();
    if (e.state != PairingState::sas || !sender) {
      sender.reset();
      return unexpected(api::ApiError::make(ErrorCode::ProtocolViolation, "no SAS is waiting for a decision on this handle"));
    }
    // A rejection leaves the entry in sas; it disappears when the session ends and finish is
    // called.
    if (accept) {
      e.state = PairingState::confirmed;
      host_->publish_session(record_of(h, e), false);
    }
  }
  sender->send(accept);
  return {};
}

boost::asio::awaitable<bool> start_sas(PairingManager& m, Handle h, RemoteInfo remote) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [reply, answer] = rt::oneshot<bool>(ex);
  SasStage stage;
  stage.sas = remote.sas;
  // With the window of 120000 ms, a prompt stored at 1000000 carries the deadline 1120000.
  stage.decision_deadline = clock::now_unix_ms() + SAS_DECISION_WINDOW_MS;
  stage.remote_fingerprint = crypto::fingerprint(remote.static_key);
  // A remote without a name is shown by the first 8 characters of its peer id.
  stage.remote_name = remote.name ? *remote.name : crypto::peer_id(remote.static_key).substr(0, 8);
  m.store_sas_stage(h, std::move(stage), std::move(reply));
  // If the entry was already gone, the reply was dropped in store_sas_stage and this resumes
  // without a value, which counts as a rejection.
  auto got = co_await answer.get();
  co_return got.value_or(false);
}

}  // namespace vantor::engine::pairing_mgr
