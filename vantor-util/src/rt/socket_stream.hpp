#pragma once
// A ByteStream over a connected stream socket: a Unix socket for the engine's local
// endpoint, TCP for loopback tests and fixtures. A read or write first tries the
// descriptor once without blocking and returns at once when that went through; only
// one that would block waits, as an Asio operation started on a strand of the
// socket's own, so one read and one write may run at once from different tasks.
// Writes complete once the kernel holds the bytes: flush has nothing to add.
//
//   auto stream = rt::socket_stream(acceptor.accept());
#include <memory>

#include "rt/byte_stream.hpp"

namespace boost::system {
class error_code;
}

namespace vantor::rt {

// Exists for boost::asio::ip::tcp::socket and boost::asio::local::stream_protocol::socket:
// both are instantiated in socket_stream.cpp, the one unit that compiles Asio's
// socket operations for them.
template <class Socket>
std::unique_ptr<ByteStream> socket_stream(Socket socket);

// The IoError for an Asio or system error code.
IoError io_error_from(const boost::system::error_code& ec);

}  // namespace vantor::rt
