// The connection driver on its own: two drivers exchange packets by hand with
// made-up times, no sockets and no clock.
#include <gtest/gtest.h>

#include <cmath>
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
  std::size_t largest = 0;                // the largest datagram ever sent
  std::size_t refuse_above = SIZE_MAX;    // larger datagrams are refused, as a socket does (EMSGSIZE)
  SendFit send(const SocketAddr&, const std::uint8_t* data, std::size_t len, std::size_t segment) override {
    SendFit fit = SendFit::fits;
    for (std::size_t off = 0; off < len; off += segment) {
      const std::size_t n = std::min(segment, len - off);
      // Segmentation offload cuts every datagram but the last at `segment` bytes.
      if (off + segment < len) {
        EXPECT_EQ(n, segment);
      }
      if (n > refuse_above) {
        fit = SendFit::too_big;
        continue;
      }
      datagrams.emplace_back(data + off, data + off + n);
      largest = std::max(largest, n);
    }
    return fit;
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

  // Bytes the client writes as its stream takes them: a writer holds no more unsent than
  // the path carries soon, so a large write goes in over many rounds.
  Bytes backlog;
  std::size_t backlog_pos = 0;
  void queue_write(const Bytes& bytes) {
    backlog.insert(backlog.end(), bytes.begin(), bytes.end());
    top_up();
  }
  void top_up() {
    while (backlog_pos < backlog.size()) {
      const std::size_t n = client->write(ByteView(backlog).subspan(backlog_pos));
      if (n == 0) return;
      backlog_pos += n;
    }
  }

  // Moves packets both ways for `rounds` rounds of 1 ms, running each side's timers.
  void exchange(int rounds = 100) {
    for (int i = 0; i < rounds; ++i) {
      top_up();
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
  queue_write(big);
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
  queue_write(big);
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

// A writer is held to what the path carries soon: on a fresh connection (its first
// window over the first round trip's guess) little more than the floor; once the rate
// is measured, more, and everything still arrives.
TEST_F(Pair, AWriteHoldsNoMoreUnsentThanThePathCarriesSoon) {
  exchange();
  ASSERT_TRUE(client->try_open_stream());
  server->set_receive_window(ESTABLISHED_RECEIVE_WINDOW);
  exchange(1);
  const Bytes big(8u << 20, 0x77);
  const std::size_t first = client->write(big);
  EXPECT_GE(first, SOON_FLOOR);
  EXPECT_LT(first, 1u << 20);
  EXPECT_EQ(client->write(ByteView(big).subspan(first)), 0u) << "more taken before anything was sent";
  backlog.assign(big.begin() + static_cast<std::ptrdiff_t>(first), big.end());
  std::vector<std::uint8_t> buf(1u << 20);
  std::size_t got = 0;
  for (int i = 0; i < 3000 && got < big.size(); ++i) {
    exchange(1);
    while (server->readable() > 0) got += server->read(buf);
  }
  EXPECT_EQ(got, big.size());
  EXPECT_GT(client->soon_bytes(), 4 * SOON_FLOOR) << "the measured rate never raised the bound";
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
  queue_write(big);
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
  queue_write(big);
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
    top_up();
    const std::size_t before = to_server.datagrams.size();
    client->flush(to_server, now);
    most = std::max(most, to_server.datagrams.size() - before);
  }
  const std::size_t batch = 65000 / 1200;
  EXPECT_GT(most, batch);
  EXPECT_LE(most, MAX_BATCHES_PER_WAKE * batch + 2);
}

// One lost data packet in a thousand on a path of 1 ms round trips. A controller that
// shares a link as TCP does keeps at least the Reno rate there (1.22 / sqrt(p) packets
// a round trip, about a tenth of this path's loss-free rate); one that collapses at
// each loss (a window reset, a persistent congestion taken for every gap) falls far
// below it.
TEST_F(Pair, ASparseLossKeepsAtLeastTheRenoRate) {
  constexpr int ROUNDS = 1500;  // of 1 ms
  constexpr std::size_t DROP_EVERY = 1000;
  exchange();
  ASSERT_TRUE(client->try_open_stream());
  server->set_receive_window(ESTABLISHED_RECEIVE_WINDOW);
  const Bytes chunk(1u << 20, 0x66);
  std::vector<std::uint8_t> buf(1u << 20);
  std::size_t got = 0, sent = 0;
  for (int i = 0; i < ROUNDS; ++i) {
    while (client->write_space() > 0) client->write(chunk);  // the sender never runs dry
    now += 1'000'000;
    for (auto* d : {client.get(), server.get()})
      if (d->expiry() <= now) d->on_expiry(now);
    for (; !to_server.datagrams.empty(); to_server.datagrams.pop_front())
      if (++sent % DROP_EVERY != 0) server->on_packet(client_addr, to_server.datagrams.front(), now);
    while (server->readable() > 0) got += server->read(buf);
    server->flush(to_client, now);
    for (; !to_client.datagrams.empty(); to_client.datagrams.pop_front())
      client->on_packet(server_addr, to_client.datagrams.front(), now);
    client->flush(to_server, now);
  }
  const double packets_per_rtt = 1.22 / std::sqrt(1.0 / DROP_EVERY);
  const double reno_bytes = packets_per_rtt * static_cast<double>(client->stats().packet_size) * ROUNDS;
  EXPECT_GT(static_cast<double>(got), 0.7 * reno_bytes) << "with 0.1 % loss " << got << " bytes, Reno "
                                                        << reno_bytes;
}

// A stream that keeps the client busy and the server reading, with every byte checked
// where it lands.
class Moving : public Pair {
 protected:
  std::uint64_t written = 0, received = 0;
  bool intact = true;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(1u << 20);

  static std::uint8_t at(std::uint64_t i) { return static_cast<std::uint8_t>(i * 7 + i / 1021); }

  // The handshake and the stream; a path narrowed before this is narrow from the start.
  void start() {
    exchange();
    ASSERT_TRUE(client->try_open_stream());
    server->set_receive_window(ESTABLISHED_RECEIVE_WINDOW);
  }
  // Writes up to `total` bytes of the pattern as the client takes them.
  void feed(std::uint64_t total) {
    std::vector<std::uint8_t> chunk(64 * 1024);
    while (written < total && client->write_space() > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - written));
      for (std::size_t i = 0; i < n; ++i) chunk[i] = at(written + i);
      written += client->write(std::span(chunk).first(n));
    }
  }
  // 1 ms rounds until everything written so far has arrived (at most `rounds`).
  void move(std::uint64_t total, int rounds) {
    for (int i = 0; i < rounds && received < total; ++i) {
      feed(total);
      exchange(1);
      while (server->readable() > 0) {
        const std::size_t n = server->read(buf);
        for (std::size_t k = 0; k < n; ++k) intact = intact && buf[k] == at(received + k);
        received += n;
      }
    }
  }
  // Time passes with a megabyte moving each second, so that the connection stays busy.
  void seconds_pass(int seconds) {
    for (int s = 0; s < seconds; ++s) {
      move(written + (1u << 20), 500);
      now += 1'000'000'000;
    }
  }
};

// The path narrows below the size discovery confirmed, as when a route or a tunnel
// changes: the socket refuses that size, so packets go at the smallest size for the
// cooldown, then try the confirmed size again (and fall back again while the path stays
// narrow). Their data comes back through loss recovery.
TEST_F(Moving, ASizeRefusedAtTheConfirmedSizeFallsBackUntilTheCooldownEnds) {
  start();
  move(4u << 20, 2000);
  const auto confirmed = client->stats().packet_size;
  ASSERT_GT(confirmed, 1252u) << "discovery never raised the size";
  to_server.refuse_above = 1252;  // a 1,280-byte IPv4 link
  move(12u << 20, 20000);
  ASSERT_EQ(received, 12u << 20) << "the stream stalled once the path narrowed";
  EXPECT_TRUE(intact);
  auto st = client->stats();
  EXPECT_GT(st.refused_sends, 0u);
  EXPECT_EQ(st.packet_room, MIN_PACKET);

  const auto refused = st.refused_sends;
  seconds_pass(61);  // past the cooldown: the confirmed size is tried again, and refused again
  ASSERT_FALSE(client->ended()) << client->end_text();
  EXPECT_GT(client->stats().refused_sends, refused);
  EXPECT_EQ(client->stats().packet_room, MIN_PACKET);
  EXPECT_EQ(received, written);

  to_server.refuse_above = SIZE_MAX;  // wide again
  to_server.largest = 0;
  seconds_pass(61);
  ASSERT_FALSE(client->ended()) << client->end_text();
  EXPECT_GT(client->stats().packet_room, MIN_PACKET);
  EXPECT_EQ(to_server.largest, confirmed);
  EXPECT_EQ(received, written);
  EXPECT_TRUE(intact);
}

// Refused probes bigger than the confirmed size are what discovery expects to lose: they
// must not shrink the packets, and discovery settles on a size that fits.
TEST_F(Moving, AProbeTooBigForThePathIsLostWithoutShrinkingThePackets) {
  to_server.refuse_above = 1372;  // a 1,400-byte IPv4 link
  start();
  move(8u << 20, 4000);
  ASSERT_EQ(received, 8u << 20);
  seconds_pass(3);  // discovery's lost probes time out
  EXPECT_EQ(received, written);
  EXPECT_TRUE(intact);
  const auto st = client->stats();
  EXPECT_GT(st.refused_sends, 0u);
  EXPECT_GT(st.packet_room, MIN_PACKET);
  EXPECT_GT(st.packet_size, MIN_PACKET);
  EXPECT_LE(st.packet_size, 1372u);
}

}  // namespace
}  // namespace vantor::transport::quic::detail
