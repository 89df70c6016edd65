#pragma once
// The claim of the pairing join race: the first attempt that its check admits wins.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "util/named_mutex.hpp"

namespace vantor::pairing::race {

// What every attempt of one join race shares: the winner slot, filled at most once.
struct WinnerSlot {
  NamedMutex mutex{"pairing race winner slot"};
  std::optional<std::uint64_t> winner;
};

struct Claim {
  std::shared_ptr<WinnerSlot> slot;
  // The race's acceptance check. Called with the slot's lock held, so it must not take it.
  std::function<bool()> accept;
  std::uint64_t value = 0;
};

// True for the first claim of the race that the acceptance check admits; false for
// every other, and a refused claim leaves the slot empty for a later one.
bool claim(const Claim& c);

}  // namespace vantor::pairing::race
