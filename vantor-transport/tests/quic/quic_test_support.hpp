#pragma once
// Loopback helpers for the QUIC tests: a runtime, a server endpoint on 127.0.0.1 and
// the accepting side run as its own task.
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "rt/runtime.hpp"
#include "transport/quic.hpp"

namespace vantor::transport::quic::test {

inline std::string to_string(ByteView b) { return std::string(as_text(b)); }

// Reads until end of stream; the error when the stream fails first.
inline boost::asio::awaitable<Result<Bytes, IoError>> read_to_end(rt::ByteStream& s) {
  Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n) co_return unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

// Accepts one connection on `ep` and returns its stream.
inline boost::asio::awaitable<Result<QuicStream, TransportError>> accept_one(Endpoint ep) {
  auto in = co_await next_incoming(ep);
  if (!in) co_return unexpected(TransportError::Connection("endpoint closed"));
  co_return co_await accept(std::move(*in));
}

template <class T>
std::future<T> spawn(rt::Runtime& rt, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
}

}  // namespace vantor::transport::quic::test
