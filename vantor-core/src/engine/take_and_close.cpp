#include "engine/take_and_close.hpp"

namespace vantor::engine {

void take_and_close(std::optional<session::hub::HubHandle>& slot) {
  if (!slot) return;
  auto handle = std::move(*slot);
  slot.reset();
  handle.shutdown();  // false when the hub has already stopped: nothing left to tell it
}

}  // namespace vantor::engine
