/*
 * Wraps the engine bridge in the callbacks that the in-app install uses. Each callback holds a
 * shared_ptr, which keeps the bridge alive; without a bridge only the transfer count is set.
 */
#include "engine_bridge/update.hpp"

namespace brindlex::engine_bridge {

update_notice::apply::ApplyBridge apply_bridge(std::shared_ptr<EngineBridge> bridge) {
  update_notice::apply::ApplyBridge out;
  if (!bridge) {
    out.active_transfers = [] { return std::optional<std::uint32_t>{}; };
    return out;
  }
  out.active_transfers = [bridge] { return std::optional<std::uint32_t>(bridge->snapshot().active_transfers); };
  out.install_notice = [bridge]() -> boost::asio::awaitable<void> { co_await bridge->apply_update(); };
  out.install_failed = [bridge] { bridge->install_failed(); };
  return out;
}

}  // namespace brindlex::engine_bridge
