#pragma once
// Keeping one relay listener per planned relay:
//
//   refresh_tick: refresh at once, every 30 s and on every relay wake-up, until stop
//   refresh:      read the relay configuration -> host filter -> plan -> reconcile the
//                 listener table -> publish status -> provisioning pass (token renewal)
//   per listener: forward_accepts (each announcement becomes a relayed accept) and
//                 watch_status (a state change is published and wakes a refresh)
//
// A changed access token means a new listener; a changed token set only updates the
// running listener's registration. Nothing here is logged: clients learn of relays
// through relay events.
#include <boost/asio/awaitable.hpp>

#include "engine/relay/context.hpp"
#include "engine/relay/tables.hpp"

namespace vantor::engine::relay {

boost::asio::awaitable<void> refresh_tick(ContextPtr ctx);
// One pass; a failed configuration read ends it without touching any listener.
boost::asio::awaitable<void> refresh(ContextPtr ctx);

// Makes the listener table match the plan (which it consumes). Takes the table lock.
void reconcile(const ContextPtr& ctx, ListenPlan& plan, const store::RelayConfiguration& config);

// Compares the live listeners with the last published status and publishes relay
// events: a new record, or a changed connection or reason, to minor 1 and up; a
// change of the provision state alone to minor 2 and up; a vanished relay as removed.
void publish_status(Context& ctx);

boost::asio::awaitable<void> forward_accepts(ContextPtr ctx, ListenerShare listener,
                                             rt::Receiver<relay_client::listener::Announcement> incoming);
boost::asio::awaitable<void> watch_status(ContextPtr ctx, ListenerShare listener);

}  // namespace vantor::engine::relay
