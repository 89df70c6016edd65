#pragma once
// Engine shutdown's last word to the session hub.
#include <optional>

#include "session/hub.hpp"

namespace vantor::engine {

// Takes the hub handle out of its slot, if present, and asks the hub to shut down;
// a hub that has already stopped is not an error.
void take_and_close(std::optional<session::hub::HubHandle>& slot);

}  // namespace vantor::engine
