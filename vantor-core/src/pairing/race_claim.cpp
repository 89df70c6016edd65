#include "pairing/race_claim.hpp"

namespace vantor::pairing::race {

bool claim(const Claim& c) {
  // A holder that failed does not stop the race: the slot's value is still sound.
  auto held = c.slot->mutex.lock_ignoring_poison();
  if (c.slot->winner) return false;
  if (!c.accept || !c.accept()) return false;
  c.slot->winner = c.value;
  return true;
}

}  // namespace vantor::pairing::race
