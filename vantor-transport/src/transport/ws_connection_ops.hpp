#pragma once
// Beast's stream types for a connection, and its WebSocket operations as plain functions.
// Each operation, instantiated for both streams, is by far the costliest code to build;
// they are defined in ws_connection_read.cpp, ws_connection_write.cpp and
// ws_connection_handshake.cpp, and for TLS in the ws_connection_tls_*.cpp units beside
// them, so that they compile in parallel and a build that never opens TLS (the fuzz
// target) can leave the TLS ones out. Only the ws_connection*.cpp units include this
// header, and the test relay, which uses them too.
//
// Each function returns what the Beast call it wraps returns: an awaitable that runs the
// operation when awaited. The caller keeps the stream, and any buffer or response it
// passes, alive until then.
#include <cstddef>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vantor::transport::ws::ops {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The one completion token of every operation, so that each is instantiated once.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

using Done = boost::asio::awaitable<std::tuple<beast::error_code>>;
using Moved = boost::asio::awaitable<std::tuple<beast::error_code, std::size_t>>;

// ws_connection_read.cpp, ws_connection_tls_read.cpp
Moved read_message(PlainWs& ws, beast::flat_buffer& buf);
Moved read_message(SecureWs& ws, beast::flat_buffer& buf);

// ws_connection_write.cpp, ws_connection_tls_write.cpp
Moved write_message(PlainWs& ws, boost::asio::const_buffer message);
Moved write_message(SecureWs& ws, boost::asio::const_buffer message);
Done ping(PlainWs& ws);  // an empty payload
Done ping(SecureWs& ws);
Done close(PlainWs& ws, const websocket::close_reason& reason);
Done close(SecureWs& ws, const websocket::close_reason& reason);

// ws_connection_handshake.cpp, ws_connection_tls_handshake.cpp
Done tls_handshake(SecureWs& ws);
Done upgrade(PlainWs& ws, websocket::response_type& res, beast::string_view host, beast::string_view target);
Done upgrade(SecureWs& ws, websocket::response_type& res, beast::string_view host, beast::string_view target);

}  // namespace vantor::transport::ws::ops
