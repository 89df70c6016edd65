/*
 * Checks over real loopback sockets what a caller of the QUIC transport sees: addresses, errors,
 * end of stream, deadlines and the closing of connections. A typical test binds an endpoint,
 * spawns the accepting coroutine, blocks on the dialing one, and then compares what both returned.
 * Failures inside coroutines travel back as strings, errors or false, because the ASSERT macros
 * use a plain return, which a coroutine may not contain. The coroutine lambdas take their state as
 * parameters, since captures would die with the temporary lambda while the coroutine still runs.
 * Arguments passed by reference must outlive the coroutine.
 */
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "quic_test_support.hpp"
#include "rt/on_strand.hpp"
#include "rt/runtime.hpp"
#include "transport/quic.hpp"
#include "transport/quic_testing.hpp"
#include "transport/quic_tls.hpp"

namespace vantor::transport::quic {
namespace {

using namespace std::chrono_literals;
using test::accept_one;
using test::read_to_end;
using test::spawn;
namespace asio = boost::asio;

// Gives each test a fresh runtime. run() blocks the test thread until its task ends, while tasks
// started with spawn() go on beside it and are collected through their futures.
class Quic : public ::testing::Test {
 protected:
  // A fixture member, so it outlives the endpoints, streams and futures held as locals of a test
  // body.
  rt::Runtime rt{2};

  // Port 0 lets the system choose, so tests never compete for a fixed port. A failed bind is
  // recorded as a test failure and yields an empty Endpoint, because ASSERT cannot be used in a
  // function that returns a value.
  Endpoint server(std::shared_ptr<const TransportConfig> cfg = transport_config()) {
    auto ep = configure_server(rt.executor(), SocketAddr::v4_loopback(0), cfg);
    EXPECT_TRUE(ep) << (ep ? "" : ep.error().display());
    return ep ? *ep : Endpoint{};
  }
  // Only for an endpoint that is bound, as the result is dereferenced directly.
  SocketAddr addr(const Endpoint& ep) { return *local_addr(ep); }
  template <class T>
  T run(asio::awaitable<T> task) { return rt::block_on(rt, std::move(task)); }
};

// The prefix comes from the kind and the rest from the message. For Io the wrapped error supplies
// the rest, so "no async runtime found" comes out as "io: no async runtime found".
TEST(TransportErrorText, PrefixesEachKind) {
  struct Case { TransportError e; const char* want; };
  const Case cases[] = {
      {TransportError::Tls("bad key"), "tls configuration: bad key"},
      {TransportError::Connect("endpoint stopping"), "quic connect: endpoint stopping"},
      {TransportError::Connection("timed out"), "quic connection: timed out"},
      {TransportError::WebSocket("closed"), "websocket: closed"},
      {TransportError::Io(IoError::with_message(IoKind::other, "no async runtime found")),
       "io: no async runtime found"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.want);
}

// The endpoint asked for port 0, so a nonzero answer shows that the address is read back from the
// socket and is not an echo of the request. Only the IP can be compared with what was asked for.
TEST_F(Quic, BindsAFreePortAndReportsIt) {
  auto ep = server();
  auto a = local_addr(ep);
  ASSERT_TRUE(a);
  EXPECT_NE(a->port, 0);
  EXPECT_EQ(a->ip, SocketAddr::v4_loopback(0).ip);
}

TEST_F(Quic, NoRuntimeIsAnIoError) {
  // A default-constructed any_io_executor holds no executor, so there is nothing to run the
  // endpoint on, and this must come back as an error value.
  auto ep = configure_server(asio::any_io_executor{}, SocketAddr::v4_loopback(0));
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().display(), "io: no async runtime found");
}

// Both endpoints live in one process, so a certificate made once and shared between them would
// show up here as two equal values.
TEST_F(Quic, EachServerGetsItsOwnCertificate) {
  auto a = server(), b = server();
  auto ca = EndpointAccess::certificate(a), cb = EndpointAccess::certificate(b);
  ASSERT_FALSE(ca.empty());
  EXPECT_NE(ca, cb);
}

// Follows one request and its reply. The server's read_to_end returns only because the client shut
// its sending side down, and the reply "re: hello" then arrives on a stream whose other direction
// is already finished.
TEST_F(Quic, OneStreamEachWayWithEndOfStream) {
  auto ep = server();
  auto srv = spawn(rt, [](Endpoint ep) -> asio::awaitable<std::string> {
    auto s = co_await accept_one(ep);
    if (!s) co_return "accept: " + s.error().display();
    auto got = co_await read_to_end(*s);
    if (!got) co_return "read: " + got.error().text();
    std::string reply = "re: " + test::to_string(*got);
    if (!co_await rt::write_all(*s, as_bytes(reply))) co_return "write failed";
    if (!co_await s->shutdown()) co_return "shutdown failed";
    co_return test::to_string(*got);
  }(ep));
  auto client = run([](SocketAddr to) -> asio::awaitable<std::string> {
    auto s = co_await connect(to);
    if (!s) co_return "connect: " + s.error().display();
    if (!co_await rt::write_all(*s, as_bytes("hello"))) co_return "write failed";
    if (!co_await s->flush()) co_return "flush failed";
    if (!co_await s->shutdown()) co_return "shutdown failed";
    // Repeating the shutdown or writing after it must give not_connected, yet leave the receiving
    // side working: the reply is read only after both refusals.
    auto again = co_await s->shutdown();
    if (again || again.error().kind != IoKind::not_connected) co_return "second shutdown was not refused";
    auto late = co_await s->write(as_bytes("x"));
    if (late || late.error().kind != IoKind::not_connected) co_return "write after shutdown was not refused";
    auto got = co_await read_to_end(*s);
    if (!got) co_return "read: " + got.error().text();
    co_return test::to_string(*got);
  }(addr(ep)));
  EXPECT_EQ(client, "re: hello");
  EXPECT_EQ(srv.get(), "hello");
}

// Binds on each family's loopback and has the server name the family it sees in the peer's
// address, so the expected text is "hi over v4" for the first case and "hi over v6" for the
// second.
TEST_F(Quic, BothAddressFamilies) {
  struct Case { const char* name; SocketAddr bind; };
  const Case cases[] = {{"ipv4", SocketAddr::v4_loopback(0)}, {"ipv6", SocketAddr::v6_loopback(0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ep = configure_server(rt.executor(), c.bind);
    ASSERT_TRUE(ep);
    auto srv = spawn(rt, [](Endpoint ep) -> asio::awaitable<std::string> {
      auto s = co_await accept_one(ep);
      if (!s) co_return "accept: " + s.error().display();
      auto peer = s->remote_addr();
      auto got = co_await read_to_end(*s);
      if (!got) co_return "read: " + got.error().text();
      co_return test::to_string(*got) + (peer && peer->is_v6 ? " over v6" : " over v4");
    }(*ep));
    bool sent = run([](SocketAddr to) -> asio::awaitable<bool> {
      auto s = co_await connect(to);
      if (!s) co_return false;
      if (!co_await rt::write_all(*s, as_bytes("hi"))) co_return false;
      co_return static_cast<bool>(co_await s->shutdown());
    }(addr(*ep)));
    EXPECT_TRUE(sent);
    EXPECT_EQ(srv.get(), std::string("hi over ") + (c.bind.is_v6 ? "v6" : "v4"));
  }
}

// A dial from a listening endpoint leaves from its socket, so the far side sees an
// address it can dial back; one that socket cannot send to goes out from a socket of
// its own. Either way the listening endpoint outlives the dialed stream.
TEST_F(Quic, DialFromAListeningEndpoint) {
  // `from_its_socket` is the expected outcome: whether the accepting side sees the listening
  // endpoint's own address and port as the dialer's.
  struct Case { const char* name; SocketAddr from; bool from_its_socket; };
  const Case cases[] = {{"same family", SocketAddr::v4_loopback(0), true},
                        {"other family", SocketAddr::v6_loopback(0), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto from = configure_server(rt.executor(), c.from);
    ASSERT_TRUE(from);
    // server() binds to IPv4, so only the first case dials within the family of its own socket.
    auto to = server();
    // Returns the dialer's address as the acceptor saw it, or nullopt if a step failed or the
    // bytes were not "hi".
    auto srv = spawn(rt, [](Endpoint ep) -> asio::awaitable<std::optional<SocketAddr>> {
      auto s = co_await accept_one(ep);
      if (!s) co_return std::nullopt;
      auto got = co_await read_to_end(*s);
      if (!got || test::to_string(*got) != "hi") co_return std::nullopt;
      co_return s->remote_addr();
    }(to));
    bool sent = run([](Endpoint from, SocketAddr to) -> asio::awaitable<bool> {
      auto s = co_await connect_from(from, to);
      if (!s) co_return false;
      auto wrote = co_await rt::write_all(*s, as_bytes("hi"));  // named: GCC 12 and co_await in a condition
      if (!wrote) co_return false;
      auto done = co_await s->shutdown();
      co_return static_cast<bool>(done);
    }(*from, addr(to)));
    ASSERT_TRUE(sent);
    auto seen = srv.get();
    ASSERT_TRUE(seen);
    // Compares the whole address. An ephemeral socket on the same loopback would match the IP but
    // not the port.
    EXPECT_EQ(*seen == addr(*from), c.from_its_socket) << seen->to_string() << " vs " << addr(*from).to_string();

    // The dialed stream is gone; the endpoint still takes connections.
    // Reads to the end before letting go: a stream released at once ends the connection
    // under the dialer's shutdown.
    auto again = spawn(rt, [](Endpoint ep) -> asio::awaitable<bool> {
      auto s = co_await accept_one(ep);
      if (!s) co_return false;
      auto got = co_await read_to_end(*s);
      co_return got && test::to_string(*got) == "x";
    }(*from));
    bool reached = run([](SocketAddr to) -> asio::awaitable<bool> {
      auto s = co_await connect(to);
      if (!s) co_return false;
      auto wrote = co_await rt::write_all(*s, as_bytes("x"));
      if (!wrote) co_return false;
      auto done = co_await s->shutdown();
      co_return static_cast<bool>(done);
    }(addr(*from)));
    EXPECT_TRUE(reached);
    EXPECT_TRUE(again.get());
  }
}

// A QUIC stream is unknown to the peer until a frame for it arrives, so a finished handshake alone
// must not complete accept().
TEST_F(Quic, PeerThatNeverWritesIsNotAccepted) {
  auto ep = server();
  auto srv = spawn(rt, [](Endpoint ep) -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto in = co_await next_incoming(ep);
    if (!in) co_return "no attempt";
    // Nothing starts until the combined awaitable is awaited. Its result is a variant whose index
    // names the winner: 0 for the accept, 1 for the sleep.
    auto race = accept(std::move(*in)) || rt::sleep_for(500ms);
    // When one side wins, the operator cancels the other, and asio needs that signal to be emitted
    // where the cancelled operation runs. One strand for both sides ensures this on a runtime with
    // several threads.
    auto raced = co_await rt::on_strand(std::move(race));
    co_return raced.index() == 1 ? "deadline" : "accepted";
  }(ep));
  auto dialed = run([](SocketAddr to) -> asio::awaitable<bool> {
    auto s = co_await connect(to);  // handshake done, stream opened, nothing written
    if (!s) co_return false;
    // Holds the stream well past the 500 ms deadline, so that it is the deadline that ends the
    // accept and not a client that left early.
    co_await rt::sleep_for(2s);
    co_return true;
  }(addr(ep)));
  EXPECT_TRUE(dialed);
  EXPECT_EQ(srv.get(), "deadline");
}

// Covers both directions of the rule with two sockets: one set to 32 KiB, which has to grow, and
// one already set to the target, which has to stay as it is.
TEST(QuicSocketBuffers, RaisedButNeverLowered) {
  auto buffer = [](int fd, int opt) {
    int v = 0;
    socklen_t len = sizeof v;
    ::getsockopt(fd, SOL_SOCKET, opt, &v, &len);
    return v;
  };
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    int small = ::socket(AF_INET, SOCK_DGRAM, 0), large = ::socket(AF_INET, SOCK_DGRAM, 0);
    int want_small = 32 * 1024;
    ::setsockopt(small, SOL_SOCKET, opt, &want_small, sizeof want_small);
    int big = static_cast<int>(SOCKET_BUFFER_TARGET);  // Linux reports twice what it keeps
    ::setsockopt(large, SOL_SOCKET, opt, &big, sizeof big);
    // Read back after the setsockopt calls, because the kernel adjusts the requested sizes and the
    // comparison needs what it really uses.
    int small_before = buffer(small, opt), large_before = buffer(large, opt);
    raise_socket_buffers(small);
    raise_socket_buffers(large);
    // The kernel may cap what it grants, so only the direction is checked.
    EXPECT_GT(buffer(small, opt), small_before);
    EXPECT_EQ(buffer(large, opt), large_before);
    ::close(small);
    ::close(large);
  }
}

// Client and server have no application protocol in common, so ALPN negotiation fails during the
// TLS handshake. Both the dial and the accept have to report it, and neither may be left waiting.
TEST_F(Quic, ClientWithAnotherProtocolFailsTheHandshake) {
  auto ep = server();
  auto srv = spawn(rt, accept_one(ep));
  auto tls = detail::make_client_tls("other/1");
  ASSERT_TRUE(tls);
  auto r = run(connect(addr(ep), ClientConfig{*tls, transport_config()}));
  ASSERT_FALSE(r);
  // Connection, not Connect: the attempt got under way and then failed in the handshake.
  EXPECT_EQ(r.error().kind, TransportError::Kind::Connection) << r.error().display();
  auto s = srv.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, TransportError::Kind::Connection);
}

TEST_F(Quic, ServerWithoutTheCertificateKeyIsRefused) {
  auto tls = detail::make_server_tls_with_foreign_key();
  ASSERT_TRUE(tls);
  // Goes through EndpointAccess because the TLS setup has to be the test's own, while
  // configure_server takes none.
  auto ep = EndpointAccess::server_with(rt.executor(), SocketAddr::v4_loopback(0), *tls, transport_config());
  ASSERT_TRUE(ep);
  auto srv = spawn(rt, accept_one(*ep));
  auto r = run(connect(addr(*ep)));
  // In TLS 1.3 a server proves that it holds its certificate's key by signing the handshake. A
  // dialer that skipped this check would connect here.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransportError::Kind::Connection) << r.error().display();
  EXPECT_FALSE(srv.get());
}

TEST_F(Quic, RefusedAttemptFailsTheDialAtOnce) {
  auto ep = server();
  auto srv = spawn(rt, [](Endpoint ep) -> asio::awaitable<bool> {
    auto in = co_await next_incoming(ep);
    if (!in) co_return false;
    // Turns the attempt down before any accept(). The answer sent to the dialer is what spares it
    // from waiting for a timeout.
    in->refuse();
    co_return true;
  }(ep));
  auto started = std::chrono::steady_clock::now();
  auto r = run(connect(addr(ep)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransportError::Kind::Connection);
  // Code 2 is CONNECTION_REFUSED among QUIC's transport errors. Handshake failures from TLS use
  // codes from 0x100 up, so this text tells a refusal from a failed handshake.
  EXPECT_NE(r.error().text.find("transport code 2"), std::string::npos) << r.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // not the idle timeout
  EXPECT_TRUE(srv.get());
}

// The client first asks for a unidirectional stream, which must not be granted, then finishes the
// first stream and opens a second bidirectional one. The server's application does nothing about
// it: the transport itself closes the connection with code 1.
TEST_F(Quic, SecondStreamClosesTheConnectionWithCodeOne) {
  auto ep = server();
  // The server finishes its side and waits; the first stream is then done both ways.
  auto srv = spawn(rt, [](Endpoint ep) -> asio::awaitable<std::string> {
    auto s = co_await accept_one(ep);
    if (!s) co_return "accept: " + s.error().display();
    auto got = co_await read_to_end(*s);
    if (!got) co_return "read: " + got.error().text();
    if (!co_await s->shutdown()) co_return "shutdown failed";
    std::uint8_t b[1];
    auto after = co_await s->read(b);  // end of stream again, or the connection's end
    (void)after;
    co_await rt::sleep_for(3s);        // keep the stream alive while the client misbehaves
    co_return "ok";
  }(ep));
  auto client = run([](SocketAddr to) -> asio::awaitable<std::string> {
    auto s = co_await connect(to);
    if (!s) co_return "connect: " + s.error().display();
    // The flag picks the kind of stream: false for unidirectional, true for bidirectional.
    if (co_await StreamAccess::open_extra_stream(*s, false)) co_return "a unidirectional stream was granted";
    if (!co_await rt::write_all(*s, as_bytes("a"))) co_return "write failed";
    if (!co_await s->shutdown()) co_return "shutdown failed";
    auto got = co_await read_to_end(*s);
    if (!got) co_return "read: " + got.error().text();
    // The first stream is finished both ways: the peer grants one more, and then
    // answers it by closing the connection.
    for (int i = 0; i < 100; ++i) {
      // Credit for another stream comes only once the peer has seen the first one finish, so this
      // retries for about 2 s (100 times 20 ms). If it is never granted, the loop below ends with
      // "connection stayed open".
      if (co_await StreamAccess::open_extra_stream(*s, true)) break;
      co_await rt::sleep_for(20ms);
    }
    // Our stream already ended cleanly both ways, so the connection's end shows on
    // the next use of the stream.
    for (int i = 0; i < 200; ++i) {
      // After the shutdown a write fails anyway, with "stream closed". That text says nothing
      // about the connection, so the loop goes on, for about 2 s, until the error carries the
      // reason for the close.
      auto r = co_await s->write(as_bytes("b"));
      if (!r && r.error().text() != "stream closed") co_return r.error().text();
      co_await rt::sleep_for(10ms);
    }
    co_return "connection stayed open";
  }(addr(ep)));
  EXPECT_EQ(client, "closed by peer: application code 1, one stream per connection");
  EXPECT_EQ(srv.get(), "ok");
}

// The client writes "x" at once and "y" about 600 ms later. The server's second read starts in the
// gap and is cut off after 200 ms, and its third read must then receive "y".
TEST_F(Quic, PendingReadGivesWayToACallerDeadline) {
  auto ep = server();
  auto srv = spawn(rt, [](Endpoint ep) -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto s = co_await accept_one(ep);
    if (!s) co_return "accept: " + s.error().display();
    // All three reads share this buffer, so the cancelled one must have let go of it before the
    // next begins.
    std::uint8_t b[8];
    auto first = co_await s->read(b);
    if (!first) co_return "read: " + first.error().text();
    // Nothing more comes: the deadline must end the read, not the connection's idle timeout.
    auto race = s->read(b) || rt::sleep_for(200ms);
    auto raced = co_await rt::on_strand(std::move(race));
    if (raced.index() != 1) co_return "the read finished first";
    // The stream is still usable afterwards.
    auto again = co_await s->read(b);
    if (!again) co_return "read after deadline: " + again.error().text();
    co_return std::string(reinterpret_cast<const char*>(b), *again);
  }(ep));
  run([](SocketAddr to) -> asio::awaitable<void> {
    auto s = co_await connect(to);
    if (!s) co_return;
    auto first = co_await rt::write_all(*s, as_bytes("x"));
    EXPECT_TRUE(first);
    co_await rt::sleep_for(600ms);
    auto second = co_await rt::write_all(*s, as_bytes("y"));
    EXPECT_TRUE(second);
    // This client never shuts down, and releasing the stream then closes the connection. The pause
    // gives the server time to read "y" first.
    co_await rt::sleep_for(200ms);
  }(addr(ep)));
  EXPECT_EQ(srv.get(), "y");
}

// A read that waits for a whole message returns once all of it is there, however many
// writes and packets it came in; when the peer ends short of what a read waits for, the
// tail comes out and then the end.
TEST_F(Quic, ReadWantingWaitsForItsBytesOrTheEnd) {
  // 65,537 bytes in pieces of 1000 make 66 writes: 65 full ones and a last one of 537. The 300
  // bytes of the tail are far fewer than the second read waits for.
  static constexpr std::size_t MESSAGE = 65537, PIECE = 1000, TAIL = 300;
  Bytes sent(MESSAGE + TAIL);
  // i * 31 alone repeats every 256 bytes. The i / 251 term shifts each repeat (byte 0 is 0, byte
  // 256 is 1), so a block that is lost or lands in the wrong place changes the comparison.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  auto ep = server();
  auto srv = spawn(rt, [](Endpoint ep, const Bytes& sent) -> asio::awaitable<std::string> {
    auto s = co_await accept_one(ep);
    if (!s) co_return "accept: " + s.error().display();
    // Larger than the 65,837 bytes that come, so the span passed to later reads is never empty and
    // a result of 0 can only mean the end of the stream.
    Bytes got(2 * MESSAGE);
    auto whole = co_await s->read_wanting(got, MESSAGE);
    if (!whole) co_return "read: " + whole.error().text();
    // Getting more than MESSAGE is fine, since part of the tail may already have arrived.
    if (*whole < MESSAGE) co_return "the first read gave " + std::to_string(*whole) + " bytes";
    std::size_t have = *whole;
    for (int reads = 0; reads < 1000; ++reads) {
      // At most 300 bytes are left, so the wanted count can never be met. The peer's end of stream
      // is what lets this return the tail, and the read after it gives 0.
      auto n = co_await s->read_wanting(std::span(got).subspan(have), MESSAGE);
      if (!n) co_return "tail: " + n.error().text();
      if (*n == 0) {
        got.resize(have);
        if (got != sent) co_return "the bytes differ";
        if (!co_await rt::write_all(*s, as_bytes("done")) || !co_await s->shutdown()) co_return "reply failed";
        co_return "ok";
      }
      have += *n;
    }
    co_return "no end";
  }(ep, sent));
  auto client = run([](SocketAddr to, const Bytes& sent) -> asio::awaitable<std::string> {
    auto s = co_await connect(to);
    if (!s) co_return "connect: " + s.error().display();
    for (std::size_t at = 0; at < MESSAGE; at += PIECE) {
      if (!co_await rt::write_all(*s, ByteView(sent).subspan(at, std::min(PIECE, MESSAGE - at))))
        co_return "write failed";
      co_await rt::sleep_for(2ms);  // each piece in packets of its own
    }
    if (!co_await rt::write_all(*s, ByteView(sent).subspan(MESSAGE)) || !co_await s->shutdown())
      co_return "tail failed";
    // Waiting for the reply keeps the stream alive until the server has read and compared
    // everything.
    auto reply = co_await read_to_end(*s);
    co_return reply ? test::to_string(*reply) : "reply: " + reply.error().text();
  }(addr(ep), sent));
  EXPECT_EQ(client, "done");
  // A timed wait, because the fault tested for is a read that never returns, and get() would hang
  // with it.
  ASSERT_EQ(srv.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(srv.get(), "ok");
}

// The peer sends no more than the stream's receive window until we read: a read that
// waits for more than that returns once the window is full, not never.
TEST_F(Quic, ReadWantingMoreThanTheWindowReturnsAFullWindow) {
  // WANT is one byte over the larger window of 65,536. SENT is 102,400 bytes, more than either
  // window, so the client cannot deliver everything before the server reads.
  static constexpr std::size_t WANT = 65537, SENT = 100 * 1024;
  for (std::uint64_t window : {16u * 1024, 64u * 1024}) {
    SCOPED_TRACE(window);
    auto cfg = std::make_shared<TransportConfig>();
    // Only the server gets this configuration, as it is the receiver's window that holds the
    // sender back.
    cfg->stream_receive_window = window;
    Bytes sent(SENT);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 13 + i / 509);
    auto ep = server(cfg);
    auto srv = spawn(rt, [](Endpoint ep, const Bytes& sent) -> asio::awaitable<std::string> {
      auto s = co_await accept_one(ep);
      if (!s) co_return "accept: " + s.error().display();
      Bytes got(2 * WANT);
      auto first = co_await s->read_wanting(got, WANT);  // the peer keeps its side open meanwhile
      if (!first) co_return "read: " + first.error().text();
      got.resize(*first);
      // The client shuts down only after these four bytes. The first read can therefore not have
      // been released by the end of the stream, only by the full window.
      if (!co_await rt::write_all(*s, as_bytes("more"))) co_return "reply failed";
      auto rest = co_await read_to_end(*s);
      if (!rest) co_return "rest: " + rest.error().text();
      got.insert(got.end(), rest->begin(), rest->end());
      if (got != sent) co_return "the bytes differ";
      if (!co_await s->shutdown()) co_return "shutdown failed";
      co_return "first read " + std::to_string(*first);
    }(ep, sent));
    // Spawned and not run, so that the test thread is free to watch both sides with a time limit.
    auto client = spawn(rt, [](SocketAddr to, const Bytes& sent) -> asio::awaitable<std::string> {
      auto s = co_await connect(to);
      if (!s) co_return "connect: " + s.error().display();
      if (!co_await rt::write_all(*s, sent)) co_return "write failed";
      std::uint8_t more[4];
      auto n = co_await s->read_wanting(more, sizeof more);
      if (!n || *n != sizeof more) co_return "no reply";
      if (!co_await s->shutdown()) co_return "shutdown failed";
      auto end = co_await read_to_end(*s);
      co_return end ? "ok" : "end: " + end.error().text();
    }(addr(ep), sent));
    ASSERT_EQ(srv.wait_for(30s), std::future_status::ready) << "the read waited for bytes the window cannot hold";
    // Exactly the window: 16,384 bytes in the first round and 65,536 in the second. The sender may
    // not pass the limit until a read frees credit, and the read must not return earlier with
    // less.
    EXPECT_EQ(srv.get(), "first read " + std::to_string(window));
    ASSERT_EQ(client.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(client.get(), "ok");
  }
}

// Each side reads with nothing left to arrive, so only the idle timeout can end the reads. Both
// must get not_connected, and an accept or dial that failed would show as kind `other` instead.
TEST_F(Quic, IdleConnectionTimesOut) {
  auto cfg = std::make_shared<TransportConfig>();
  // The same configuration goes to both ends. QUIC applies the smaller of the two advertised
  // timeouts, so neither side stretches the 1 s.
  cfg->idle_timeout = 1s;
  auto ep = server(cfg);
  auto srv = spawn(rt, [](Endpoint ep) -> asio::awaitable<Result<std::size_t, IoError>> {
    auto s = co_await accept_one(ep);
    if (!s) co_return unexpected(IoError::with_message(IoKind::other, s.error().display()));
    std::uint8_t b[8];
    auto first = co_await s->read(b);  // the client's one byte
    if (!first) co_return first;
    co_return co_await s->read(b);     // then silence
  }(ep));
  auto tls = detail::make_client_tls(ALPN);
  ASSERT_TRUE(tls);
  auto client = run([](SocketAddr to, ClientConfig cc) -> asio::awaitable<Result<std::size_t, IoError>> {
    auto s = co_await connect(to, cc);
    if (!s) co_return unexpected(IoError::with_message(IoKind::other, s.error().display()));
    if (!co_await rt::write_all(*s, as_bytes("x"))) co_return unexpected(IoError::bare(IoKind::other));
    std::uint8_t b[8];
    co_return co_await s->read(b);
  }(addr(ep), ClientConfig{*tls, cfg}));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, IoKind::not_connected);
  EXPECT_EQ(client.error().text(), "timed out");
  auto s = srv.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, IoKind::not_connected);
}

// The client waits in a read for a reply that never comes, so the close has to come from shutting
// the endpoint down and has to wake that read.
TEST_F(Quic, ShutdownClosesConnectionsAndStopsAccepting) {
  auto ep = server();
  auto accepted = spawn(rt, accept_one(ep));
  auto client = spawn(rt, [](SocketAddr to) -> asio::awaitable<Result<std::size_t, IoError>> {
    auto s = co_await connect(to);
    if (!s) co_return unexpected(IoError::with_message(IoKind::other, s.error().display()));
    if (!co_await rt::write_all(*s, as_bytes("x"))) co_return unexpected(IoError::bare(IoKind::other));
    std::uint8_t b[8];
    co_return co_await s->read(b);
  }(addr(ep)));
  // Makes sure the connection is established before the shutdown. The accepted stream stays in
  // `s`, so that its release is not what closes the connection.
  auto s = accepted.get();
  ASSERT_TRUE(s);
  auto started = std::chrono::steady_clock::now();
  run(shutdown(ep));
  // The peer's application never closes on its own, so this also bounds how long shutdown() may
  // wait for connections to wind down.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  auto r = client.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::not_connected);
  EXPECT_EQ(r.error().text(), "closed by peer: application code 0");
  // After a shutdown this must come back empty. If it waited for another attempt, run() would
  // never return.
  EXPECT_FALSE(run(next_incoming(ep)));
}

// The client drops its stream right after the shutdown, with up to 1 MiB still under way. The
// transport has to keep the connection going by itself until the rest is delivered.
TEST_F(Quic, ReleasedStreamStillDeliversItsLastBytes) {
  auto ep = server();
  Bytes data(1 << 20);
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  auto srv = spawn(rt, [](Endpoint ep) -> asio::awaitable<Result<Bytes, IoError>> {
    auto s = co_await accept_one(ep);
    if (!s) co_return unexpected(IoError::with_message(IoKind::other, s.error().display()));
    co_return co_await read_to_end(*s);
  }(ep));
  auto sent = run([](SocketAddr to, const Bytes& data) -> asio::awaitable<bool> {
    auto s = co_await connect(to);
    if (!s) co_return false;
    if (!co_await rt::write_all(*s, data)) co_return false;
    // Without this the release would close the connection at once, as the next test shows.
    if (!co_await s->shutdown()) co_return false;
    co_return true;  // released here, before the peer has everything
  }(addr(ep), data));
  ASSERT_TRUE(sent);
  auto got = srv.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, data);
}

// The server must see an error and not a clean end of stream, although the "x" did arrive. This is
// how a reader tells a sender that finished from one that just went away.
TEST_F(Quic, ReleaseWithoutShutdownClosesWithCodeZero) {
  auto ep = server();
  auto srv = spawn(rt, [](Endpoint ep) -> asio::awaitable<Result<Bytes, IoError>> {
    auto s = co_await accept_one(ep);
    if (!s) co_return unexpected(IoError::with_message(IoKind::other, s.error().display()));
    if (!co_await rt::write_all(*s, as_bytes("y"))) co_return unexpected(IoError::bare(IoKind::other));
    co_return co_await read_to_end(*s);
  }(ep));
  run([](SocketAddr to) -> asio::awaitable<void> {
    auto s = co_await connect(to);
    if (!s) co_return;
    // One byte each way: the handshake is confirmed on both sides before the release.
    auto sent = co_await rt::write_all(*s, as_bytes("x"));
    EXPECT_TRUE(sent);
    std::uint8_t b[1];
    auto n = co_await s->read(b);
    EXPECT_TRUE(n);
  }(addr(ep)));
  auto got = srv.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "closed by peer: application code 0");
}

// A SHA-256 digest is 32 bytes, which fixes the size of the buffer in advance, so the length
// EVP_Digest reports is not needed.
Bytes sha256(ByteView data) {
  Bytes out(32);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// The sender keeps its stream until the receiver answers with the digest of what it
// read: a release right after the shutdown would leave the peer only the 2 s linger to
// take up to a full send window, which a slowed-down build cannot always do.
TEST_F(Quic, LargeTransferArrivesIntact) {
  constexpr std::size_t SIZE = 64u << 20;
  Bytes data(SIZE);
  std::mt19937_64 rng(42);
  // Fills eight bytes per draw. SIZE is a multiple of 8, so 8,388,608 draws cover it with no
  // remainder.
  for (std::size_t i = 0; i + 8 <= SIZE; i += 8) {
    auto v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  auto ep = server();
  auto srv = spawn(rt, [](Endpoint ep) -> asio::awaitable<Result<Bytes, IoError>> {
    auto s = co_await accept_one(ep);
    if (!s) co_return unexpected(IoError::with_message(IoKind::other, s.error().display()));
    // Raises the connection's receive window above its initial value, so that more unread data can
    // be in flight during the bulk transfer.
    s->connection().set_receive_window(ESTABLISHED_RECEIVE_WINDOW);
    auto got = co_await read_to_end(*s);
    if (!got) co_return got;
    // Only the digest goes back and is returned, so the 64 MiB are compared without being sent a
    // second time.
    auto digest = sha256(*got);
    if (!co_await rt::write_all(*s, digest)) co_return unexpected(IoError::with_message(IoKind::other, "write"));
    if (!co_await s->shutdown()) co_return unexpected(IoError::with_message(IoKind::other, "shutdown"));
    co_return digest;
  }(ep));
  auto echoed = run([](SocketAddr to, const Bytes& data) -> asio::awaitable<Result<Bytes, IoError>> {
    auto s = co_await connect(to);
    if (!s) co_return unexpected(IoError::with_message(IoKind::other, s.error().display()));
    // 256 chunks of 256 KiB. The min() matters only if SIZE stops being a multiple of the chunk
    // size.
    for (std::size_t off = 0; off < data.size(); off += 256 * 1024) {
      auto chunk = ByteView(data).subspan(off, std::min<std::size_t>(256 * 1024, data.size() - off));
      if (!co_await rt::write_all(*s, chunk)) co_return unexpected(IoError::with_message(IoKind::other, "write"));
    }
    if (!co_await s->shutdown()) co_return unexpected(IoError::with_message(IoKind::other, "shutdown"));
    co_return co_await read_to_end(*s);
  }(addr(ep), data));
  auto digest = srv.get();
  ASSERT_TRUE(digest) << digest.error().text();
  // Compares the server's digest with one computed here from the original data. The last check
  // then shows that the reply also came through unchanged.
  EXPECT_EQ(*digest, sha256(data));
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(*echoed, *digest);
}

}  // namespace
}  // namespace vantor::transport::quic
