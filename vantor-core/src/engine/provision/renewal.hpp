#pragma once
// Keeping provisioned relay tokens usable. No renewal ahead of time: the provisioning
// pass (the last step of each relay refresh) reacts when a relay's listener reports
// that the relay refused the token (on the browser engine: three failed connections),
// and once per engine run when the stored expiry has passed.
//
//   pass -> renewal_task: renew (current token for a later expiry) or, after a refusal,
//           issue (a new token) -> store -> record the outcome in the refresh map
//        -> publish the relay status -> wake_task re-arms the refresh at the next due time
//
// Failures back off through the refresh map (15 min, 1 h, 6 h, then a day; hints
// honoured up to a day). Nothing is logged: outcomes show as provision states.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/provision/refresh_map.hpp"
#include "engine/relay/context.hpp"
#include "store/relays.hpp"

namespace vantor::engine::provision {

// True when it cleared the trouble of at least one relay (the caller publishes again).
bool plan_renewals(const relay::ContextPtr& ctx, const store::RelayConfiguration& config);

boost::asio::awaitable<void> renewal_task(std::string url, std::string key, relay::ContextPtr ctx,
                                          std::uint64_t generation, RenewalMode mode);
// One attempt; every step after an answer checks that the attempt is still current.
boost::asio::awaitable<void> renew(relay::ContextPtr ctx, std::string url, std::string key, std::uint64_t generation,
                                   RenewalMode mode);
void schedule_wake(const relay::ContextPtr& ctx, const std::string& key, std::uint64_t generation);
// Signals the relay wake-up once at the deadline; ends without signalling when the
// engine stops first.
boost::asio::awaitable<void> wake_task(Clock::time_point deadline, rt::WatchReceiver<bool> stop, relay::ContextPtr ctx);

}  // namespace vantor::engine::provision
