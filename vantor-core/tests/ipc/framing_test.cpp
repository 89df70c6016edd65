#include "ipc_support.hpp"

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = rt::memory_stream_pair(rt.executor(), 1 << 21);
    RawClient writer(rt, std::move(a));
    RawClient reader(rt, std::move(b));
    writer.send(c.bytes);
    writer.stream.reset();
    writer.out.reset();
    writer.in.reset();
    for (const auto& want : c.reads) {
      auto got = reader.next();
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

}  // namespace
}  // namespace vantor::ipc::testing
