/*
 * Checks a stream wrapper that may hold one byte already taken from an inner stream and must hand
 * it out before anything else. Fixture puts a PeekedStream around a Recorder, which plays back
 * scripted chunks and notes the calls it gets. Each test then reads or writes through the wrapper
 * and inspects both the result and what reached the Recorder.
 */
#include <gtest/gtest.h>

#include <deque>

#include "engine/net/peeked_stream.hpp"
#include "rt/runtime.hpp"

namespace vantor::engine::net {
namespace {

using boost::asio::awaitable;

// An inner stream that serves scripted chunks and records what reaches it.
struct Recorder final : rt::ByteStream {
  std::deque<Result<Bytes, IoError>> chunks;  // an empty chunk is the end of the stream
  std::vector<std::size_t> asked;             // buffer size of every read that reached us
  Bytes written;
  std::optional<IoError> write_error;
  int flushes = 0;
  int shutdowns = 0;

  // Serves from one chunk per call and leaves the rest in front: four bytes read with a buffer of
  // 3 come as 3, then 1. An empty script reads as the end of the stream, and a zero-sized read
  // leaves a non-empty chunk in place.
  awaitable<Result<std::size_t, IoError>> read(std::span<std::uint8_t> buf) override {
    asked.push_back(buf.size());
    if (chunks.empty()) co_return std::size_t{0};
    auto& front = chunks.front();
    if (!front) {
      // Copied before the pop, which destroys the element that front refers to.
      auto e = front.error();
      chunks.pop_front();
      co_return unexpected(std::move(e));
    }
    const std::size_t n = std::min(buf.size(), front->size());
    std::copy_n(front->begin(), n, buf.begin());
    front->erase(front->begin(), front->begin() + static_cast<std::ptrdiff_t>(n));
    if (front->empty()) chunks.pop_front();
    co_return n;
  }
  awaitable<Result<std::size_t, IoError>> write(ByteView data) override {
    // Stays set, so writes keep failing until a test clears it, and a refused write leaves nothing
    // in written.
    if (write_error) co_return unexpected(*write_error);
    written.insert(written.end(), data.begin(), data.end());
    co_return data.size();
  }
  awaitable<Result<void, IoError>> flush() override {
    ++flushes;
    co_return Result<void, IoError>{};
  }
  awaitable<Result<void, IoError>> shutdown() override {
    ++shutdowns;
    co_return Result<void, IoError>{};
  }
};

struct Fixture {
  // Declared before the stream, so it is destroyed after it.
  rt::Runtime rt{1, 1};
  // Points into the Recorder that stream owns, and is valid as long as stream is.
  Recorder* inner = nullptr;
  std::unique_ptr<PeekedStream> stream;

  explicit Fixture(std::optional<std::uint8_t> peeked, std::vector<Bytes> chunks = {}) {
    auto r = std::make_unique<Recorder>();
    for (auto& c : chunks) r->chunks.emplace_back(std::move(c));
    // Taken before the move below empties r.
    inner = r.get();
    stream = std::make_unique<PeekedStream>(std::move(r), peeked);
  }
  // What one read of `size` bytes yields.
  Result<Bytes, IoError> read(std::size_t size) {
    // The coroutine uses its captures through the lambda object, which lives until the end of this
    // statement; block_on has finished by then. Storing the awaitable for later would leave them
    // dangling.
    return rt::block_on(rt, [&]() -> awaitable<Result<Bytes, IoError>> {
      Bytes buf(size);
      auto n = co_await stream->read(buf);
      if (!n) co_return unexpected(n.error());
      // Cut to what was read, so an empty result means the end of the stream or a read of size
      // zero.
      buf.resize(*n);
      co_return buf;
    }());
  }
};

TEST(PeekedStream, HeldByteComesAloneThenReadsGoToTheInnerStream) {
  Fixture f(0x02, {{0x00, 0x60, 0xaa, 0xbb}});
  auto first = f.read(64);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Bytes{0x02});
  EXPECT_TRUE(f.inner->asked.empty()) << "the inner stream was read while the byte was held";

  auto second = f.read(3);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (Bytes{0x00, 0x60, 0xaa}));
  // A single entry of 3 shows that the first read stayed outside and that the size is passed on
  // unchanged.
  EXPECT_EQ(f.inner->asked, std::vector<std::size_t>{3});
  auto third = f.read(64);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, Bytes{0xbb});
  auto end = f.read(64);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
}

TEST(PeekedStream, EmptyReadKeepsTheHeldByte) {
  Fixture f(0x01, {{0x07}});
  // A read with no room must not use up the held byte, or the next read would start at 0x07.
  auto none = f.read(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto byte = f.read(1);
  ASSERT_TRUE(byte);
  EXPECT_EQ(*byte, Bytes{0x01});
  auto next = f.read(1);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, Bytes{0x07});
}

TEST(PeekedStream, WithoutAHeldByteEveryReadGoesInward) {
  Fixture f(std::nullopt, {{0x05, 0x06}});
  auto got = f.read(8);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Bytes{0x05, 0x06}));
  EXPECT_EQ(f.inner->asked, std::vector<std::size_t>{8});
}

TEST(PeekedStream, InnerEndAndErrorsComeThroughAfterTheByte) {
  // With no chunks scripted, the Recorder reports the end as soon as it is asked.
  Fixture ended(0x02);
  ASSERT_TRUE(ended.read(16));
  auto eof = ended.read(16);
  ASSERT_TRUE(eof);
  EXPECT_TRUE(eof->empty());

  Fixture failing(0x02);
  // Pushed directly, since the constructor accepts only data chunks.
  failing.inner->chunks.emplace_back(unexpected(IoError::with_message(IoKind::connection_reset, "reset")));
  ASSERT_TRUE(failing.read(16));
  auto err = failing.read(16);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, IoKind::connection_reset);
  EXPECT_EQ(err.error().text(), "reset");
}

TEST(PeekedStream, WritesFlushAndShutdownReachTheInnerStreamUnchanged) {
  Fixture f(0x02);
  rt::block_on(f.rt, [&]() -> awaitable<void> {
    const Bytes frame{0x00, 0x02, 0xde, 0xad};
    auto n = co_await f.stream->write(frame);
    EXPECT_TRUE(n && *n == frame.size());
    EXPECT_TRUE(co_await f.stream->flush());
    EXPECT_TRUE(co_await f.stream->shutdown());
    EXPECT_EQ(f.inner->written, frame);
    EXPECT_EQ(f.inner->flushes, 1);
    EXPECT_EQ(f.inner->shutdowns, 1);

    f.inner->write_error = IoError::bare(IoKind::broken_pipe);
    auto refused = co_await f.stream->write(frame);
    EXPECT_FALSE(refused);
    // EXPECT_FALSE does not stop the test, so this guard keeps error() from being called on a
    // success.
    if (!refused) {
      EXPECT_EQ(refused.error().kind, IoKind::broken_pipe);
    }
  }());
  // Writing touched nothing on the read side: the held byte is still first.
  auto first = f.read(4);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Bytes{0x02});
}

}  // namespace
}  // namespace vantor::engine::net
