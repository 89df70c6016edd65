// The connection driver on its own: two drivers exchange packets by hand with
// made-up times, no sockets and no clock.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "transport/quic_conn.hpp"

namespace vantor::transport::quic::detail {
namespace {

struct Hooks : ConnHooks {
  void cid_issued(ConnDriver&, const ngtcp2_cid&) override {}
  void cid_retired(ConnDriver&, const ngtcp2_cid&) override {}
  bool stateless_reset_token(std::uint8_t* token, const ngtcp2_cid&) override {
    std::fill(token, token + NGTCP2_STATELESS_RESET_TOKENLEN, 0x42);
    return true;
  }
};

struct Wire : PacketSink {
  std::deque<std::vector<std::uint8_t>> datagrams;
  void send(const SocketAddr&, const std::uint8_t* data, std::size_t len, std::size_t segment) override {
    for (std::size_t off = 0; off < len; off += segment)
      datagrams.emplace_back(data + off, data + std::min(len, off + segment));
  }
};

class Pair : public ::testing::Test {
 protected:
  const SocketAddr client_addr = SocketAddr::v4_loopback(40001);
  const SocketAddr server_addr = SocketAddr::v4_loopback(40002);
  Hooks hooks;
  Timestamp now = 1'000'000'000;
  std::unique_ptr<ConnDriver> client, server;
  Wire to_server, to_client;

  void SetUp() override {
    auto ctls = make_client_tls(ALPN);
    auto stls = make_server_tls();
    ASSERT_TRUE(ctls && stls);
    auto c = ConnDriver::client(*ctls, *transport_config(), client_addr, server_addr, &hooks, now);
    ASSERT_TRUE(c);
    client = std::move(*c);
    client->flush(to_server, now);
    ASSERT_FALSE(to_server.datagrams.empty());
    auto& first = to_server.datagrams.front();
    ngtcp2_pkt_hd hd;
    ASSERT_EQ(ngtcp2_accept(&hd, first.data(), first.size()), 0);
    auto s = ConnDriver::server(*stls, *transport_config(), server_addr, client_addr, hd, &hooks, now);
    ASSERT_TRUE(s);
    server = std::move(*s);
  }

  // Moves packets both ways for `rounds` rounds of 1 ms, running each side's timers.
  void exchange(int rounds = 100) {
    for (int i = 0; i < rounds; ++i) {
      now += 1'000'000;
      for (auto* d : {client.get(), server.get()})
        if (d->expiry() <= now) d->on_expiry(now);
      while (!to_server.datagrams.empty()) {
        server->on_packet(client_addr, to_server.datagrams.front(), now);
        to_server.datagrams.pop_front();
      }
      while (!to_client.datagrams.empty()) {
        client->on_packet(server_addr, to_client.datagrams.front(), now);
        to_client.datagrams.pop_front();
      }
      server->flush(to_client, now);
      client->flush(to_server, now);
    }
  }
};

TEST_F(Pair, HandshakeThenTheStreamShowsWithItsFirstByte) {
  exchange();
  ASSERT_TRUE(client->handshake_done());
  ASSERT_TRUE(server->handshake_done());
  ASSERT_TRUE(client->try_open_stream());
  exchange();
  EXPECT_FALSE(server->peer_stream_seen());  // opened, but nothing written yet
  ASSERT_EQ(client->write(as_bytes("hi")), 2u);
  client->shutdown_write();
  client->flush(to_server, now);
  exchange();
  ASSERT_TRUE(server->peer_stream_seen());
  std::uint8_t buf[8];
  ASSERT_EQ(server->read(buf), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "hi");
  EXPECT_TRUE(server->read_finished());
  EXPECT_TRUE(client->send_settled());
}

TEST_F(Pair, ConnectionWindowBoundsUnreadDataUntilRaised) {
  exchange();
  ASSERT_TRUE(client->try_open_stream());
  Bytes big(2u << 20, 0x33);
  ASSERT_EQ(client->write(big), big.size());
  client->flush(to_server, now);
  exchange(400);
  // Nobody reads on the server: only the first connection window can be in flight.
  EXPECT_EQ(server->readable(), INITIAL_RECEIVE_WINDOW);
  server->set_receive_window(ESTABLISHED_RECEIVE_WINDOW);
  server->flush(to_client, now);
  exchange(2000);
  EXPECT_EQ(server->readable(), big.size());
}

TEST_F(Pair, PeerGetsNoUnidirectionalStreams) {
  exchange();
  EXPECT_FALSE(client->open_extra_stream(false));
  EXPECT_FALSE(server->open_extra_stream(false));
}

TEST_F(Pair, ApplicationCloseReachesThePeerWithCodeAndReason) {
  exchange();
  server->close(CLOSE_SECOND_STREAM, SECOND_STREAM_REASON, now);
  server->flush(to_client, now);
  exchange();
  EXPECT_TRUE(client->ended());
  EXPECT_EQ(client->end_text(), "closed by peer: application code 1, one stream per connection");
  // Both linger for the closing period, then are gone.
  now += 10'000'000'000ull;
  client->on_expiry(now);
  server->on_expiry(now);
  EXPECT_TRUE(client->gone());
  EXPECT_TRUE(server->gone());
}

}  // namespace
}  // namespace vantor::transport::quic::detail
