#pragma once
// The guard a dial carries for its registration in the session hub: the hub's dial
// ticket. Released unused (the dial ended or was dropped before it reported), it asks
// the hub to withdraw the registration, exactly once; a consumed ticket sends nothing.
#include "session/hub.hpp"

namespace vantor::engine::dialer {

using DialGuard = session::hub::DialTicket;

// Never blocks: the hub's command channel is unbounded, and a stopped hub is ignored.
inline void dial_guard_release(DialGuard& guard) { guard.release(); }

}  // namespace vantor::engine::dialer
