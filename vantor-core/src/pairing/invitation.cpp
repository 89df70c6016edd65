/*
 * Keeps the admission state of one invitation and wakes its sessions when the status changes. A
 * session enters through admit_attempt(), which applies the limits and hands out a slot guard and
 * an inbox; claim_invitation() later lets one session win. Status moves only from open to claimed
 * or from open to cancelled, and both moves notify under the mutex.
 */
#include "pairing/invitation.hpp"

namespace vantor::engine::pairing_mgr {

using pairing::PairingError;

// The list holds only a weak reference, so the caller must keep the inbox alive. Changes made
// before this call are not signalled.
std::shared_ptr<pairing::link::WakeInbox> Invitation::subscribe() {
  std::lock_guard lock(mutex);
  auto inbox = pairing::link::WakeInbox::bounded(ex, 1);
  subscribers.push_back(inbox);
  return inbox;
}

// The caller must hold the mutex. Inboxes whose sessions are gone are dropped during the walk.
void Invitation::notify_locked() {
  for (auto it = subscribers.begin(); it != subscribers.end();) {
    if (auto s = it->lock()) {
      std::uint8_t v = static_cast<std::uint8_t>(state.status);
      (void)s->try_send(std::move(v));  // a full inbox already tells its session to look
      ++it;
    } else {
      it = subscribers.erase(it);
    }
  }
}

// A claimed invitation stays claimed, so cancelling does not disturb the winner.
void Invitation::cancel() {
  std::lock_guard lock(mutex);
  if (state.status != InvitationStatus::open) return;
  state.status = InvitationStatus::cancelled;
  notify_locked();
}

// A claimed invitation still counts as open until it expires; the instant of expiry itself does
// not.
bool Invitation::is_open(rt::Clock::time_point now) const {
  std::lock_guard lock(mutex);
  return now < expires && state.status != InvitationStatus::cancelled;
}

InvitationStatus Invitation::status() const {
  std::lock_guard lock(mutex);
  return state.status;
}

void AttemptGuard::release() {
  // Clearing armed_ makes a second call, such as the one from the destructor, do nothing.
  if (!armed_ || !inv_) return;
  armed_ = false;
  std::lock_guard lock(inv_->mutex);
  if (inv_->state.running_attempts > 0) --inv_->state.running_attempts;
}

Result<Admission, PairingError> admit_attempt(const std::shared_ptr<Invitation>& inv,
                                              const std::optional<SourceIp>& source, rt::Clock::time_point now) {
  std::unique_lock lock(inv->mutex);
  auto& st = inv->state;
  // A claimed invitation passes these checks and is flagged in the Admission, so the session can
  // finish the handshake and refuse properly.
  if (!(now < inv->expires)) return unexpected(PairingError(PairingError::Kind::CapabilityExpired));
  if (st.status == InvitationStatus::cancelled) return unexpected(PairingError(PairingError::Kind::Cancelled));
  if (source) {
    if (auto it = st.invalid_proofs.find(*source); it != st.invalid_proofs.end()) {
      // Times are appended in order, so old ones sit at the front. With failures at 0, 20 and 50
      // s, an attempt at 59 s is refused; at 60 s the first is dropped and the attempt passes.
      auto& fifo = it->second;
      while (!fifo.empty() && fifo.front() <= now && now - fifo.front() >= INVALID_PROOF_WINDOW) fifo.pop_front();
      if (fifo.size() >= MAX_INVALID_PROOFS_PER_SOURCE)
        return unexpected(PairingError(PairingError::Kind::TooManyInvalidProofs));
    }
    // With 3 running the attempt becomes the fourth; with 4 it is refused. Attempts without a
    // source are neither counted nor limited.
    if (st.running_attempts > MAX_CONCURRENT_PAIRING_ATTEMPTS - 1)
      return unexpected(PairingError(PairingError::Kind::TooManyConcurrent));
    ++st.running_attempts;
  }
  auto inbox = pairing::link::WakeInbox::bounded(inv->ex, 1);
  // Added directly because subscribe() would lock the mutex already held here. The same lock
  // covers the status read below, so no change falls between the two.
  inv->subscribers.push_back(inbox);
  Admission out{AttemptGuard(inv, source.has_value()), inbox, st.status == InvitationStatus::claimed};
  // The mutex is still held when `out` is destroyed. The move has disarmed its guard, so release()
  // returns before trying to lock.
  return out;
}

Result<void, PairingError> claim_invitation(Invitation& inv, rt::Clock::time_point now) {
  std::lock_guard lock(inv.mutex);
  // Expiry is tested first, so a late claim on a consumed invitation reports CapabilityExpired.
  if (!(now < inv.expires)) return unexpected(PairingError(PairingError::Kind::CapabilityExpired));
  switch (inv.state.status) {
    case InvitationStatus::open:
      inv.state.status = InvitationStatus::claimed;
      inv.notify_locked();
      return {};
    case InvitationStatus::claimed: return unexpected(PairingError(PairingError::Kind::CapabilityConsumed));
    case InvitationStatus::cancelled: return unexpected(PairingError(PairingError::Kind::Cancelled));
  }
  return {};
}

void note_invalid_proof(Invitation& inv, const std::optional<SourceIp>& source, rt::Clock::time_point now) {
  if (!source) return;
  std::lock_guard lock(inv.mutex);
  inv.state.invalid_proofs[*source].push_back(now);
}

}  // namespace vantor::engine::pairing_mgr
