#pragma once
// A direct QUIC connection grants a small receive window until its session is
// established, so a peer that has not proven who it is can make us buffer little;
// once the session is up it gets the full window for transfers.
#include "session/handshake.hpp"
#include "transport/quic.hpp"

namespace vantor::engine::net {

// The on-established action that the direct accept path hands to the session accept
// task: raises the connection's receive window to 32 MiB when the hub runs it.
session::channel::OnEstablished raise_receive_window(transport::quic::ConnectionHandle conn);

}  // namespace vantor::engine::net
