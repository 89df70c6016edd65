#pragma once
// A ByteStream over a connected Unix stream socket: the engine's local endpoint on
// this platform. One read and one write may run at once from different tasks.
#include <memory>

#include <boost/asio/local/stream_protocol.hpp>

#include "rt/byte_stream.hpp"

namespace vantor::ipc {

using LocalSocket = boost::asio::local::stream_protocol::socket;

// Writes complete once the kernel holds the bytes: flush has nothing to add.
std::unique_ptr<rt::ByteStream> socket_stream(LocalSocket socket);

}  // namespace vantor::ipc
