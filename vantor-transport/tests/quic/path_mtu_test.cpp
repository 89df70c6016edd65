// QUIC over paths narrower than Ethernet, with real sockets in namespaces the test makes:
// a veth pair of a chosen MTU, a router whose far link is the narrow one, and a link
// whose MTU drops while a stream is moving. The bytes must all arrive, and the size the
// sender ends with must fit the path.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "netns.hpp"
#include "quic_test_support.hpp"
#include "rt/runtime.hpp"
#include "transport/quic.hpp"
#include "transport/quic_conn.hpp"
#include "transport/quic_testing.hpp"

namespace vantor::transport::quic {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr std::size_t SIZE = 4u << 20;
constexpr std::size_t CHUNK = 64 * 1024;
// A hang detector: a transfer takes well under a second here. A path that drops every
// packet of the connection's size ends it within the 30 s idle timeout.
constexpr auto HANG = 90s;
constexpr auto DISCOVERY = 20s;  // a hang detector too: discovery takes a few round trips

Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + i / 4093);
  return out;
}

SocketAddr with_port(SocketAddr a, std::uint16_t port) {
  a.port = port;
  return a;
}

// Reads the whole stream, compares it with `want`, and answers "ok" so that the sender
// keeps its connection until everything it wrote was taken.
asio::awaitable<std::string> receive_all(Endpoint ep, const Bytes& want) {
  auto s = co_await test::accept_one(ep);
  if (!s) co_return "accept: " + s.error().display();
  s->connection().set_receive_window(ESTABLISHED_RECEIVE_WINDOW);
  auto got = co_await test::read_to_end(*s);
  if (!got) co_return "read: " + got.error().text();
  if (got->size() != want.size()) co_return "received " + std::to_string(got->size()) + " of " + std::to_string(want.size()) + " bytes";
  if (*got != want) co_return "the bytes differ";
  if (!co_await rt::write_all(*s, as_bytes("ok")) || !co_await s->shutdown()) co_return "reply failed";
  co_return "ok";
}

struct Sent {
  std::string outcome;  // "ok", or what failed
  ConnectionStats stats;
};

// Dials `to`, writes `data` and waits for the receiver's answer. `midway`, when given,
// runs on the blocking pool once half is written and discovery has raised the size.
asio::awaitable<Sent> send_all(rt::Runtime& rt, SocketAddr to, const Bytes& data, std::function<void()> midway) {
  Sent out;
  auto s = co_await connect(to);
  if (!s) {
    out.outcome = "connect: " + s.error().display();
    co_return out;
  }
  for (std::size_t at = 0; at < data.size(); at += CHUNK) {
    if (at == data.size() / 2) {
      // Half goes at the first size, half at the one discovery settles on.
      const auto give_up = std::chrono::steady_clock::now() + DISCOVERY;
      while (std::chrono::steady_clock::now() < give_up) {
        auto st = co_await ConnectionAccess::stats(s->connection());
        if (st.packet_size > detail::MIN_PACKET) break;
        co_await rt::sleep_for(10ms);
      }
      if (midway) co_await rt::blocking(rt, midway);
    }
    if (!co_await rt::write_all(*s, ByteView(data).subspan(at, std::min(CHUNK, data.size() - at)))) {
      out.outcome = "write failed";
      co_return out;
    }
  }
  if (!co_await s->shutdown()) {
    out.outcome = "shutdown failed";
    co_return out;
  }
  auto reply = co_await test::read_to_end(*s);
  out.stats = co_await ConnectionAccess::stats(s->connection());
  out.outcome = !reply ? "reply: " + reply.error().text() : test::to_string(*reply) == "ok" ? "ok" : "no answer";
  co_return out;
}

// One transfer from `from` to a server in `to` listening on `at`; the server's verdict
// and the sender's view of the connection.
struct Transfer {
  std::string received;
  Sent sent;
};

Transfer transfer(const netns::Side& from, const netns::Side& to, const SocketAddr& at,
                  std::function<void()> midway = {}) {
  const Bytes data = pattern(SIZE);
  Transfer out;
  auto server_rt = to.make([] { return std::make_unique<rt::Runtime>(2, 1); });
  auto client_rt = from.make([] { return std::make_unique<rt::Runtime>(2, 1); });
  if (!server_rt || !client_rt) {
    out.received = "cannot enter the namespaces";
    return out;
  }
  std::optional<Endpoint> ep;
  std::string bind_error;
  // The socket belongs to the namespace of the thread that opens it.
  to.run_inside([&] {
    auto made = configure_server(server_rt->executor(), at);
    if (made) ep = *made;
    else bind_error = made.error().display();
  });
  if (!ep) {
    out.received = "server: " + bind_error;
    return out;
  }
  const auto server = with_port(at, local_addr(*ep)->port);
  auto received = asio::co_spawn(server_rt->executor(), receive_all(*ep, data), asio::use_future);
  auto sent = asio::co_spawn(client_rt->executor(), send_all(*client_rt, server, data, std::move(midway)),
                             asio::use_future);
  if (received.wait_for(HANG) != std::future_status::ready || sent.wait_for(5s) != std::future_status::ready) {
    out.received = "no end within the hang bound";
    return out;  // the runtimes go first, taking the tasks with them
  }
  out.received = received.get();
  out.sent = sent.get();
  ep.reset();
  return out;
}

struct MtuCase {
  const char* name;
  int mtu;
  bool v6;
};
void PrintTo(const MtuCase& c, std::ostream* os) { *os << c.name; }

// What the sender may put in one UDP datagram on a link of that MTU.
std::size_t payload_room(int mtu, bool v6) { return static_cast<std::size_t>(mtu) - (v6 ? 48 : 28); }

class PathMtu : public ::testing::TestWithParam<MtuCase> {};

// Without don't-fragment, discovery's probes crossed fragmented and the connection
// settled on a size its batched sends could then never send: nothing arrived.
TEST_P(PathMtu, AStreamCrossesWholeAndEndsAtASizeThePathCarries) {
  const auto& c = GetParam();
  auto pair = netns::Pair::create({.mtu = c.mtu});
  if (!pair) GTEST_SKIP() << "network namespaces unavailable: " << pair.error();
  const auto& b = (*pair)->b();
  auto t = transfer((*pair)->a(), b, c.v6 ? b.v6 : b.v4);
  EXPECT_EQ(t.received, "ok");
  EXPECT_EQ(t.sent.outcome, "ok");
  EXPECT_GT(t.sent.stats.packet_size, detail::MIN_PACKET);
  EXPECT_LE(t.sent.stats.packet_size, payload_room(c.mtu, c.v6));
}

INSTANTIATE_TEST_SUITE_P(Links, PathMtu,
                         ::testing::Values(MtuCase{"v4_1280", 1280, false}, MtuCase{"v4_1400", 1400, false},
                                           MtuCase{"v4_1420", 1420, false}, MtuCase{"v4_1500", 1500, false},
                                           MtuCase{"v6_1280", 1280, true}, MtuCase{"v6_1400", 1400, true},
                                           MtuCase{"v6_1500", 1500, true}),
                         [](const ::testing::TestParamInfo<MtuCase>& i) { return std::string(i.param.name); });

// The narrow link is one hop away: the sender's own interface takes 1,500 bytes, so
// only the router can say a probe was too big, and its ICMP must not shrink our sends.
TEST(PathMtuRouted, ANarrowLinkBeyondARouterIsFoundAndCarriesTheStream) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    auto path = netns::Routed::create({.a_mtu = 1500, .b_mtu = 1400});
    if (!path) GTEST_SKIP() << "network namespaces unavailable: " << path.error();
    const auto& b = (*path)->b();
    auto t = transfer((*path)->a(), b, v6 ? b.v6 : b.v4);
    EXPECT_EQ(t.received, "ok");
    EXPECT_EQ(t.sent.outcome, "ok");
    EXPECT_GT(t.sent.stats.packet_size, detail::MIN_PACKET);
    EXPECT_LE(t.sent.stats.packet_size, payload_room(1400, v6));
  }
}

// The link narrows under a moving stream, below the size discovery confirmed: the
// socket refuses that size, and the sender must go on at the smallest size rather than
// lose every packet.
TEST(PathMtuNarrowed, AStreamGoesOnAtTheSmallestSizeWhenTheLinkNarrows) {
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << "network namespaces unavailable: " << pair.error();
  const auto& a = (*pair)->a();
  const auto& b = (*pair)->b();
  bool lowered = false;
  auto t = transfer(a, b, b.v4, [&] {
    lowered = a.exec("ip link set dev " + a.device + " mtu 1280").has_value() &&
              b.exec("ip link set dev " + b.device + " mtu 1280").has_value();
  });
  ASSERT_TRUE(lowered);
  EXPECT_EQ(t.received, "ok");
  EXPECT_EQ(t.sent.outcome, "ok");
  EXPECT_GT(t.sent.stats.refused_sends, 0u);
  EXPECT_EQ(t.sent.stats.packet_room, detail::MIN_PACKET);
}

}  // namespace
}  // namespace vantor::transport::quic
