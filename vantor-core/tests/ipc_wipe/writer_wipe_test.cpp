// A test executable of its own: it links the allocation functions of the freed-memory
// watch, which search every freed block for bytes that should have been wiped first.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "freed_memory.hpp"
#include "ipc/frame_queue.hpp"
#include "ipc/serve.hpp"
#include "rt/socket_stream.hpp"

namespace vantor::ipc {
namespace {

namespace asio = boost::asio;
using protocol::test::FreedMemoryWatch;

// Stands for a one-use pairing link in an answer: 32 bytes no other buffer holds.
const std::string MARK = "Qz7#mW2!vK9@pL4$xR8%nT1^bY6&cJ3*";

Bytes frame_with_mark(std::size_t i) {
  Bytes f = to_bytes(MARK);
  f.insert(f.end(), 60 + 40 * i, static_cast<std::uint8_t>('a' + i));
  return f;
}

// Frames queued together are joined for one write over a real socket: whatever the
// writer frees on the way, however many frames it joins, holds none of their bytes,
// and the peer receives them all, in order.
TEST(WriterHygiene, JoinedFramesLeaveNothingInFreedMemory) {
  for (std::size_t count : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(count);
    rt::Runtime rt(2, 1);
    asio::local::stream_protocol::socket ours(rt.executor());
    asio::local::stream_protocol::socket theirs(rt.executor());
    asio::local::connect_pair(ours, theirs);
    const int peer_fd = theirs.native_handle();
    auto out = rt::split(rt::socket_stream(std::move(ours))).second;

    auto queue = std::make_shared<FrameQueue>(rt.executor(), DEFAULT_EVENT_BUFFER_LIMIT);
    Bytes want;
    for (std::size_t i = 0; i < count; ++i) {
      Bytes f = frame_with_mark(i);
      want.insert(want.end(), f.begin(), f.end());
      ASSERT_EQ(queue->push(std::move(f), false), PushOutcome::queued);
    }
    queue->close();

    Bytes got(want.size() + 1);
    {
      FreedMemoryWatch watch(as_bytes(MARK));
      rt::block_on(rt, serve::write_loop(std::move(out), queue));
      EXPECT_GT(watch.freed_blocks(), 0u);
      EXPECT_EQ(watch.dirty_blocks(), 0u);
    }
    std::size_t have = 0;
    while (have < want.size()) {
      const ssize_t n = ::recv(peer_fd, got.data() + have, got.size() - have, 0);
      ASSERT_GT(n, 0);
      have += static_cast<std::size_t>(n);
    }
    got.resize(have);
    EXPECT_EQ(got, want);
    wipe(got);
    wipe(want);
  }
}

}  // namespace
}  // namespace vantor::ipc
