#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/channel.hpp"
#include "rt/memory_stream.hpp"
#include "rt/oneshot.hpp"
#include "rt/socket_stream.hpp"

namespace vantor::rt {
namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

// The writer may run only `capacity` bytes ahead of the reader.
TEST(MemoryStream, WriterWaitsForTheReader) {
  Runtime rt(2);
  auto strand = rt.make_strand();
  auto [a, b] = memory_stream_pair(rt.executor(), 4);
  auto ok = block_on(rt, [](ByteStream& a, ByteStream& b, Executor strand) -> Task<bool> {
    co_await asio::post(strand, asio::use_awaitable);
    const Bytes data = pattern(10);
    auto first = co_await a.write(data);
    if (!first || *first != 4) co_return false;  // only what fits is accepted

    auto [reply, answer] = oneshot<bool>(strand);
    asio::co_spawn(strand, [](ByteStream& a, ByteView rest, Reply<bool> r) -> Task<void> {
      r.send(static_cast<bool>(co_await write_all(a, rest)));
    }(a, ByteView(data).subspan(4), std::move(reply)), asio::detached);
    co_await asio::post(strand, asio::use_awaitable);
    co_await asio::post(strand, asio::use_awaitable);

    Bytes got(10);
    std::uint8_t probe[16];
    auto n = co_await b.read(probe);  // the writer is stuck on a full pipe: only 4 are there
    if (!n || *n != 4) co_return false;
    std::copy_n(probe, 4, got.begin());
    auto rest = co_await read_exact(b, std::span(got).subspan(4));
    if (!rest) co_return false;
    auto written = co_await answer.get();
    co_return written == std::optional<bool>(true) && got == data;
  }(*a, *b, strand));
  EXPECT_TRUE(ok);
}

TEST(MemoryStream, ShutdownEndsTheOtherSideAfterBufferedBytes) {
  Runtime rt(2);
  auto [a, b] = memory_stream_pair(rt.executor(), 64);
  auto ok = block_on(rt, [](ByteStream& a, ByteStream& b) -> Task<bool> {
    if (!co_await write_all(a, as_bytes("hi"))) co_return false;
    if (!co_await a.shutdown()) co_return false;
    auto after = co_await a.write(as_bytes("x"));
    if (after || after.error().kind != IoKind::broken_pipe) co_return false;
    std::uint8_t buf[8];
    auto n = co_await b.read(buf);
    if (!n || *n != 2) co_return false;
    auto end = co_await b.read(buf);
    if (!end || *end != 0) co_return false;
    // The other direction still works.
    if (!co_await write_all(b, as_bytes("back"))) co_return false;
    auto back = co_await a.read(buf);
    co_return back && *back == 4;
  }(*a, *b));
  EXPECT_TRUE(ok);
}

TEST(MemoryStream, WritingToADroppedEndIsABrokenPipe) {
  Runtime rt(2);
  auto [a, b] = memory_stream_pair(rt.executor(), 64);
  b.reset();
  auto r = block_on(rt, a->write(as_bytes("x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::broken_pipe);
  std::uint8_t buf[4];
  auto end = block_on(rt, a->read(buf));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

using StreamPair = std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>>;

StreamPair tcp_pair(Runtime& rt) {
  tcp::acceptor acceptor(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(rt.executor());
  client.connect(acceptor.local_endpoint());
  auto server = socket_stream(acceptor.accept());
  return {socket_stream(std::move(client)), std::move(server)};
}

StreamPair unix_pair(Runtime& rt) {
  asio::local::stream_protocol::socket a(rt.executor()), b(rt.executor());
  asio::local::connect_pair(a, b);
  return {socket_stream(std::move(a)), socket_stream(std::move(b))};
}

// A read and a write outstanding at once, from different tasks on different strands:
// the server echoes with a reading task and a writing task, while the client writes
// 1 MiB and reads the echo concurrently. The memory pair's small buffer keeps both
// directions full most of the time.
TEST(ByteStreams, CarryBothDirectionsAtOnceAndEnd) {
  struct Case {
    const char* name;
    std::function<StreamPair(Runtime&)> make;
  };
  const Case cases[] = {
      {"loopback tcp", tcp_pair},
      {"unix socket", unix_pair},
      {"memory pair", [](Runtime& rt) { return memory_stream_pair(rt.executor(), 1000); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt(4);
    auto [client, server] = c.make(rt);
    auto [rd, wr] = split(std::move(server));
    const Bytes big = pattern(1 << 20);

    auto echo_inbox = Inbox<Bytes>::bounded(rt.executor(), 4);
    asio::co_spawn(rt.make_strand(), [](ReadHalf rd, std::shared_ptr<Inbox<Bytes>> out) -> Task<void> {
      Bytes buf(8192);
      for (;;) {
        auto n = co_await rd.read(buf);
        if (!n || *n == 0) break;
        if (!co_await out->send(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)))) break;
      }
      Bytes end_marker;
      co_await out->send(std::move(end_marker));
    }(std::move(rd), echo_inbox), rt.supervised("echo reader"));
    asio::co_spawn(rt.make_strand(), [](WriteHalf wr, std::shared_ptr<Inbox<Bytes>> in) -> Task<void> {
      while (auto chunk = co_await in->receive()) {
        if (chunk->empty()) break;
        if (!co_await wr.write_all(*chunk)) break;
      }
      auto done = co_await wr.shutdown();
      if (!done) throw std::runtime_error(done.error().text());
    }(std::move(wr), echo_inbox), rt.supervised("echo writer"));

    auto [reply, answer] = oneshot<bool>(rt.executor());
    asio::co_spawn(rt.make_strand(), [](ByteStream& c, const Bytes& big, Reply<bool> r) -> Task<void> {
      auto w = co_await write_all(c, big);
      auto s = co_await c.shutdown();
      r.send(w && s);
    }(*client, big, std::move(reply)), rt.supervised("client writer"));
    auto echoed = block_on(rt, [](ByteStream& c) -> Task<Bytes> {
      Bytes all, buf(65536);
      for (;;) {
        auto n = co_await c.read(buf);
        if (!n || *n == 0) break;
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      co_return all;
    }(*client));
    EXPECT_EQ(block_on(rt, answer.get()), std::optional<bool>(true));
    EXPECT_EQ(echoed.size(), big.size());
    EXPECT_TRUE(echoed == big);
  }
}

// A socket that always holds more bytes than a read takes: reads that complete at once
// must still let other work on the same io thread run now and then, or a peer that keeps
// the socket full starves everything else there.
TEST(ByteStreams, ASocketThatStaysFullDoesNotHoldItsThread) {
  Runtime rt(1);
  auto [a, b] = unix_pair(rt);
  const Bytes filled = pattern(4096);
  ASSERT_TRUE(block_on(rt, write_all(*a, filled)));  // the kernel holds it all: reads never wait
  constexpr int READS = 2048;
  std::atomic<int> reads_done{0};
  auto [reply, answer] = oneshot<bool>(rt.executor());
  auto [seen_reply, seen] = oneshot<int>(rt.executor());
  // The other work is queued from the reader's own thread just before its first read, so
  // it can run only when a read lets go of the thread.
  asio::co_spawn(rt.executor(), [](ByteStream& s, std::atomic<int>& done, Reply<bool> r, Reply<int> seen_r) -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [&done, sr = std::move(seen_r)]() mutable { sr.send(done.load()); });
    std::uint8_t one[1];
    bool ok = true;
    for (int i = 0; i < READS && ok; ++i) {
      auto n = co_await s.read(one);
      ok = n && *n == 1;
      done.fetch_add(1);
    }
    r.send(ok);
  }(*b, reads_done, std::move(reply), std::move(seen_reply)), rt.supervised("reader"));
  EXPECT_EQ(block_on(rt, answer.get()), std::optional<bool>(true));
  auto other_work_ran_at = block_on(rt, seen.get());
  ASSERT_TRUE(other_work_ran_at);
  EXPECT_LT(*other_work_ran_at, READS);
}

}  // namespace
}  // namespace vantor::rt
