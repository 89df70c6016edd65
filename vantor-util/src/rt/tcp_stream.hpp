#pragma once
// A ByteStream over a connected TCP socket, for loopback tests of sessions and for
// fixtures. The socket's operations are started on a strand of its own, so one read
// and one write may run at once from different tasks.
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "rt/byte_stream.hpp"

namespace vantor::rt {

std::unique_ptr<ByteStream> tcp_stream(boost::asio::ip::tcp::socket socket);

// The IoError for an Asio or system error code.
IoError io_error_from(const boost::system::error_code& ec);

}  // namespace vantor::rt
