#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ipc_support.hpp"
#include "rt/task.hpp"

namespace vantor::ipc::testing {
namespace {

using Kind = framing::ReadError::Kind;

// What the reader makes of bytes followed by the end of the stream.
TEST(Framing, ReadsOrRefusesByTheLengthPrefix) {
  Bytes big_ok = [] {
    // A response whose payload is exactly 1 MiB: map head, keys and the byte string's head.
    constexpr std::size_t overhead = 1 + 2 + 2 + 1 + 5;
    pi::Frame f = pi::ResponseFrame{1, Value::from_bytes(Bytes(pi::IPC_MAX_FRAME - overhead, 1))};
    return frame_bytes(f);
  }();
  ASSERT_EQ(big_ok.size(), pi::IPC_MAX_FRAME + 4);
  Bytes two_frames = request(1, ECHO);
  const Bytes second = request(2, ECHO);
  two_frames.insert(two_frames.end(), second.begin(), second.end());
  Bytes with_trailing = request(1, ECHO);
  with_trailing[3] += 1;
  with_trailing.push_back(0);

  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::optional<Kind>> reads;  // none: a frame
  };
  const Case cases[] = {
      {"exactly the limit", big_ok, {std::nullopt, Kind::closed}},
      {"one byte over the limit", {0x00, 0x10, 0x00, 0x01}, {Kind::too_large}},
      {"ends inside the prefix", {0x00, 0x00}, {Kind::closed}},
      {"ends inside the payload", {0x00, 0x00, 0x00, 0x08, 0xa1, 0x00}, {Kind::io}},
      {"zero length reaches the decoder, stream stays in step", {0, 0, 0, 0, 0, 0, 0, 0}, {Kind::decode, Kind::decode, Kind::closed}},
      {"a frame with bytes after it", with_trailing, {Kind::decode}},
      {"two frames back to back", two_frames, {std::nullopt, std::nullopt, Kind::closed}},
  };
  rt::Runtime rt(1, 1);
  // The buffered reader must read the stream exactly as the plain one does.
  for (const bool buffered : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(buffered ? "FrameReader" : "read_frame");
    auto [a, b] = rt::memory_stream_pair(rt.executor(), 1 << 21);
    RawClient writer(rt, std::move(a));
    RawClient reader(rt, std::move(b));
    framing::FrameReader frames(std::make_shared<rt::ReadHalf>(*reader.in));
    writer.send(c.bytes);
    writer.stream.reset();
    writer.out.reset();
    writer.in.reset();
    for (const auto& want : c.reads) {
      auto got = buffered ? rt::block_on(rt, frames.next()) : reader.next();
      if (!want) {
        EXPECT_TRUE(got);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, *want);
        if (*want == Kind::too_large) {
          EXPECT_EQ(got.error().announced, 1'048'577u);
        }
      }
    }
  }
}

// Frames of every size up to past the reader's buffer, back to back, written in pieces
// that cut prefixes and payloads at arbitrary points: each comes out whole, in order.
TEST(Framing, BufferedReaderTakesRunsCutAnywhere) {
  rt::Runtime rt(1, 1);
  auto [a, b] = rt::memory_stream_pair(rt.executor(), 1 << 22);
  RawClient writer(rt, std::move(a));
  RawClient reader(rt, std::move(b));
  framing::FrameReader frames(std::make_shared<rt::ReadHalf>(*reader.in));

  const std::size_t sizes[] = {0, 1, 7, 100, 5000, framing::FrameReader::BUFFER_BYTES - 20,
                               framing::FrameReader::BUFFER_BYTES, 3 * framing::FrameReader::BUFFER_BYTES, 3, 40000, 2};
  Bytes all;
  std::uint32_t id = 0;
  for (int round = 0; round < 3; ++round)
    for (std::size_t n : sizes) {
      const Bytes f = frame_bytes(pi::ResponseFrame{++id, Value::from_bytes(Bytes(n, static_cast<std::uint8_t>(id)))});
      all.insert(all.end(), f.begin(), f.end());
    }
  // Pieces of 1, 2, 3 ... 4099 bytes, then again, each let to the reader before the next
  // (one io thread: the writer yields to it): every cut position comes up somewhere.
  auto write_pieces = [](RawClient* w, const Bytes* bytes) -> boost::asio::awaitable<void> {
    std::size_t at = 0;
    for (std::size_t piece = 1; at < bytes->size(); piece = piece % 4099 + 1) {
      const std::size_t n = std::min(piece, bytes->size() - at);
      auto written = co_await w->out->write_all(ByteView(bytes->data() + at, n));
      EXPECT_TRUE(written);
      at += n;
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    auto ended = co_await w->out->shutdown();
    EXPECT_TRUE(ended);
  };
  auto writing = rt::spawn(rt.executor(), write_pieces(&writer, &all), "piece writer");

  for (std::uint32_t want = 1; want <= id; ++want) {
    auto got = rt::block_on(rt, frames.next());
    ASSERT_TRUE(got) << "frame " << want;
    auto* r = std::get_if<pi::ResponseFrame>(&*got);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->id, want);
    const Bytes* bytes = r->result ? r->result->if_bytes() : nullptr;
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes->size(), sizes[(want - 1) % std::size(sizes)]);
    EXPECT_TRUE(std::all_of(bytes->begin(), bytes->end(), [&](std::uint8_t x) { return x == static_cast<std::uint8_t>(want); }));
  }
  auto end = rt::block_on(rt, frames.next());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, Kind::closed);
  rt::block_on(rt, writing.finished());
}

}  // namespace
}  // namespace vantor::ipc::testing
