/*
 * Notes gather in one set under the mutex until take() swaps an empty one in, so a note lands
 * either in the batch being taken or in the next. Adding a note also clears the armed flag in the
 * same locked step, so when several threads note at once only one of them calls the waker, after
 * it has let the lock go.
 */
#include "transfer/touched.hpp"

namespace vantor::transfer::engine {

void TouchedRows::incoming(std::string_view peer_id, const Id16& transfer_id) {
  bool wake = false;
  made_.fetch_add(1);
  {
    std::lock_guard held(mutex_);
    if (!notes_.all) notes_.incoming.emplace(std::string(peer_id), transfer_id);
    wake = std::exchange(armed_, false);
  }
  if (wake) waker_();
}

void TouchedRows::outgoing(const Id16& transfer_id) {
  bool wake = false;
  made_.fetch_add(1);
  {
    std::lock_guard held(mutex_);
    if (!notes_.all) notes_.outgoing.insert(transfer_id);
    wake = std::exchange(armed_, false);
  }
  if (wake) waker_();
}

void TouchedRows::all() {
  bool wake = false;
  made_.fetch_add(1);
  {
    std::lock_guard held(mutex_);
    // Named rows are dropped because `all` covers them, and later notes add no names until take()
    // resets the flag.
    notes_ = Taken{};
    notes_.all = true;
    wake = std::exchange(armed_, false);
  }
  if (wake) waker_();
}

TouchedRows::Taken TouchedRows::take() {
  std::lock_guard held(mutex_);
  return std::exchange(notes_, Taken{});
}

void TouchedRows::set_waker(std::function<void()> on_note) {
  std::lock_guard held(mutex_);
  waker_ = std::move(on_note);
}

bool TouchedRows::arm_if_empty() {
  std::lock_guard held(mutex_);
  // Emptiness is checked and the flag set under one lock, so a note made just before makes this
  // answer false and is not slept through.
  armed_ = waker_ && !notes_.all && notes_.incoming.empty() && notes_.outgoing.empty();
  return armed_;
}

void TouchedRows::disarm() {
  std::lock_guard held(mutex_);
  armed_ = false;
}

}  // namespace vantor::transfer::engine
