// The masking keys of a client's frames, read off the wire by a server on loopback.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/websocket.hpp>

#include "rt/runtime.hpp"
#include "transport/ws_connection.hpp"

namespace vantor::transport::ws {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One key per frame, none used twice, however many frames one connection sends.
TEST(WsClient, MasksEveryFrameWithAKeyOfItsOwn) {
  constexpr int FRAMES = 300;
  rt::Runtime rt;
  asio::io_context server_io;
  // Port 0 lets the system pick a free port. The acceptor listens from here on, so the client may
  // connect before the thread reaches accept.
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  std::set<std::uint32_t> keys;
  int frames = 0;
  std::thread server([&] {
    tcp::socket socket(server_io);
    acceptor.accept(socket);
    // Beast does the upgrade only. The frames are read from the bare socket, because Beast would
    // unmask them and hide the keys.
    boost::beast::websocket::stream<tcp::socket&> upgrade(socket);
    upgrade.accept();  // the client sends nothing more before the answer
    boost::system::error_code ec;
    for (; frames < FRAMES; ++frames) {
      std::uint8_t head[2], key[4];
      if (asio::read(socket, asio::buffer(head), ec) != sizeof head) return;
      // The top bit of the second byte is the mask flag and the low seven bits are the length.
      // Values 126 and 127 announce a longer length field, which three-byte messages never need.
      ASSERT_NE(head[1] & 0x80, 0) << "an unmasked client frame";
      const std::size_t len = head[1] & 0x7f;
      ASSERT_LT(len, 126u);
      std::uint8_t payload[125];
      if (asio::read(socket, asio::buffer(key), ec) != sizeof key) return;
      // The payload is drained so that the next read starts at a frame head.
      if (asio::read(socket, asio::buffer(payload, len), ec) != len) return;
      // The set drops repeats, so a reused key shows up as fewer than 300 entries.
      keys.insert(std::uint32_t{key[0]} << 24 | std::uint32_t{key[1]} << 16 | std::uint32_t{key[2]} << 8 | key[3]);
    }
  });

  ClientOptions opts;
  opts.host = "127.0.0.1";
  opts.port = port;
  opts.host_header = "127.0.0.1:" + std::to_string(port);
  auto opened = rt::block_on(rt, open_client(rt.executor(), opts));
  ASSERT_TRUE(opened) << opened.error().display();
  const Bytes message{1, 2, 3};
  for (int i = 0; i < FRAMES; ++i) {
    auto sent = rt::block_on(rt, opened->connection.send_binary(ByteView(message)));
    ASSERT_TRUE(sent) << i << ": " << sent.error().display();
  }
  // The thread writes the counter and the set without a lock; they may be read only after the
  // join.
  server.join();
  EXPECT_EQ(frames, FRAMES);
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(FRAMES));
}

}  // namespace
}  // namespace vantor::transport::ws
