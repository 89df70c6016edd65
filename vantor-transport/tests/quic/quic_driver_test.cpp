// The connection driver on its own: two drivers exchange packets by hand with
// made-up times, no sockets and no clock.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "transport/quic_conn.hpp"
#include "transport/quic_testing.hpp"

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
  std::size_t largest = 0;  // the largest datagram ever sent
  void send(const SocketAddr&, const std::uint8_t* data, std::size_t len, std::size_t segment) override {
    for (std::size_t off = 0; off < len; off += segment) {
      datagrams.emplace_back(data + off, data + std::min(len, off + segment));
      largest = std::max(largest, datagrams.back().size());
      // Segmentation offload cuts every datagram but the last at `segment` bytes.
      if (off + segment < len) {
        EXPECT_EQ(datagrams.back().size(), segment);
      }
    }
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

// A wake-up that ends with stream bytes still waiting says what held them back: first
// the congestion window, later (nobody reads) the peer's connection credit. The
// benchmarks read these to tell a window-bound sender from a flow-bound one.
TEST_F(Pair, ASendThatStopsWithBytesWaitingCountsWhatHeldThemBack) {
  exchange();
  ASSERT_TRUE(client->try_open_stream());
  Bytes big(2u << 20, 0x33);
  ASSERT_EQ(client->write(big), big.size());
  client->flush(to_server, now);  // nothing acknowledged yet: the initial window is all it may send
  auto stats = client->stats();
  EXPECT_EQ(stats.window_stops, 1u);
  EXPECT_EQ(stats.flow_stops, 0u);
  exchange(400);
  ASSERT_EQ(server->readable(), INITIAL_RECEIVE_WINDOW);
  stats = client->stats();
  EXPECT_GT(stats.flow_stops, 0u);
  // Nothing waits once all is sent: a stop then counts as neither.
  server->set_receive_window(ESTABLISHED_RECEIVE_WINDOW);
  server->flush(to_client, now);
  std::vector<std::uint8_t> buf(1u << 20);
  std::size_t got = 0;
  for (int i = 0; i < 2000 && got < big.size(); ++i) {
    exchange(1);
    while (server->readable() > 0) got += server->read(buf);
  }
  ASSERT_EQ(got, big.size());
  exchange(10);
  const auto before = client->stats();
  client->flush(to_server, now);
  EXPECT_EQ(client->stats().window_stops, before.window_stops);
  EXPECT_EQ(client->stats().flow_stops, before.flow_stops);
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

// Discovery may raise the packet size up to 1452 bytes and no further; probes bigger
// than the path's current size travel on their own, never inside a segmented batch.
TEST_F(Pair, PathMtuDiscoveryRaisesThePacketSizeToTheBound) {
  exchange();
  ASSERT_TRUE(client->try_open_stream());
  server->set_receive_window(ESTABLISHED_RECEIVE_WINDOW);
  Bytes big(4u << 20, 0x44);
  ASSERT_EQ(client->write(big), big.size());
  client->flush(to_server, now);
  exchange(400);
  const auto stats = client->stats();
  EXPECT_GT(stats.packet_size, 1200u);
  EXPECT_LE(stats.packet_size, 1452u);
  EXPECT_GT(to_server.largest, 1200u);
  EXPECT_LE(to_server.largest, 1452u);
  EXPECT_LE(to_client.largest, 1452u);
}

// A wake-up long after the last send catches up on what the pacing rate allowed,
// in more than one batch but never more than the per-wake bound.
TEST_F(Pair, ALateWakeUpSendsSeveralBatchesWithinTheBound) {
  exchange();
  ASSERT_TRUE(client->try_open_stream());
  server->set_receive_window(ESTABLISHED_RECEIVE_WINDOW);
  Bytes big(24u << 20, 0x55);
  ASSERT_EQ(client->write(big), big.size());
  std::size_t most = 0;
  std::vector<std::uint8_t> buf(1u << 20);
  for (int i = 0; i < 300; ++i) {
    now += 1'000'000;
    for (auto* d : {client.get(), server.get()})
      if (d->expiry() <= now) d->on_expiry(now);
    for (; !to_server.datagrams.empty(); to_server.datagrams.pop_front())
      server->on_packet(client_addr, to_server.datagrams.front(), now);
    while (server->readable() > 0) server->read(buf);  // the window never holds the sender back
    server->flush(to_client, now);
    for (; !to_client.datagrams.empty(); to_client.datagrams.pop_front())
      client->on_packet(server_addr, to_client.datagrams.front(), now);
    now += 5'000'000;  // the sender's timer fires late
    const std::size_t before = to_server.datagrams.size();
    client->flush(to_server, now);
    most = std::max(most, to_server.datagrams.size() - before);
  }
  const std::size_t batch = 65000 / 1200;
  EXPECT_GT(most, batch);
  EXPECT_LE(most, MAX_BATCHES_PER_WAKE * batch + 2);
}

// One lost data packet in a thousand on a path of 1 ms round trips: a controller that
// cuts its window at every loss (Cubic, whose growth at such round trips is Reno's)
// falls to a small share of the loss-free rate; ours keeps most of it.
TEST_F(Pair, ASparseLossKeepsMostOfTheLossFreeRate) {
  auto delivered = [&](std::size_t drop_every) -> std::size_t {
    to_server.datagrams.clear();
    to_client.datagrams.clear();
    SetUp();  // a fresh pair
    exchange();
    EXPECT_TRUE(client->try_open_stream());
    server->set_receive_window(ESTABLISHED_RECEIVE_WINDOW);
    const Bytes chunk(1u << 20, 0x66);
    std::vector<std::uint8_t> buf(1u << 20);
    std::size_t got = 0, sent = 0;
    for (int i = 0; i < 1500; ++i) {
      while (client->write_space() > 0) client->write(chunk);  // the sender never runs dry
      now += 1'000'000;
      for (auto* d : {client.get(), server.get()})
        if (d->expiry() <= now) d->on_expiry(now);
      for (; !to_server.datagrams.empty(); to_server.datagrams.pop_front())
        if (drop_every == 0 || ++sent % drop_every != 0) server->on_packet(client_addr, to_server.datagrams.front(), now);
      while (server->readable() > 0) got += server->read(buf);
      server->flush(to_client, now);
      for (; !to_client.datagrams.empty(); to_client.datagrams.pop_front())
        client->on_packet(server_addr, to_client.datagrams.front(), now);
      client->flush(to_server, now);
    }
    return got;
  };
  const std::size_t clean = delivered(0);
  const std::size_t lossy = delivered(1000);
  ASSERT_GT(clean, 100u << 20);
  EXPECT_GT(lossy, clean / 2) << "loss-free " << clean << " bytes, with 0.1 % loss " << lossy;
}

}  // namespace
}  // namespace vantor::transport::quic::detail
