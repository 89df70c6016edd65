#include "engine/flags.hpp"

namespace vantor::engine {

bool ConditionSet::set(Condition c, bool on) {
  // The set holds plain numbers: whatever a failed holder left is still meaningful.
  auto held = active_.lock_ignoring_poison();
  const bool changed = on ? held->insert(c).second : held->erase(c) != 0;
  // Published under the lock so that two quick changes reach clients in their order.
  if (changed && publish_) publish_(c, on);
  return changed;
}

bool ConditionSet::contains(Condition c) {
  auto held = active_.lock_ignoring_poison();
  return held->count(c) != 0;
}

std::vector<Condition> ConditionSet::list() {
  auto held = active_.lock_ignoring_poison();
  std::vector<Condition> out;
  for (auto c : *held)
    if (c <= Condition::clipboard_backend_failed) out.push_back(c);
  return out;
}

}  // namespace vantor::engine
