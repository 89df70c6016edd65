#pragma once
// The engine bridge as the in-app install sees it: the active-transfer count, the
// notice that takes the engine out of the way (at most 15 s) and the install-failed
// notice that makes the host run the engine again.
#include <memory>

#include "engine_bridge/bridge.hpp"
#include "update_notice/apply.hpp"

namespace brindlex::engine_bridge {

// A null bridge gives the answers of a missing bridge state: transfers count as
// running and nothing is sent.
update_notice::apply::ApplyBridge apply_bridge(std::shared_ptr<EngineBridge> bridge);

}  // namespace brindlex::engine_bridge
