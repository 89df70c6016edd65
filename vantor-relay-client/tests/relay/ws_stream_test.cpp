/*
 * Checks the adaptor that presents a WebSocket connection as a byte stream. On the byte side an
 * optional one-byte selector comes first, then frames of a two-byte big-endian length and a
 * payload; on the WebSocket the selector and each payload travel as binary messages of their own,
 * without the length. Three tests set one adaptor against a scripted relay, and the last one joins
 * two adaptors through a relay slot. The two constructor flags say which direction carries the
 * selector, so the two ends of a stream need opposite settings.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "rt/byte_stream.hpp"
#include "scripted.hpp"
#include "transport/ws_stream.hpp"

namespace vantor::relay_client::testing {
namespace {

namespace ws = transport::ws;
namespace relay = protocol::relay;
using boost::asio::awaitable;
using test_relay::TestRelay;

// A failed connection is recorded as a test failure and gives null, since a coroutine cannot use
// ASSERT. Callers check for null and leave.
awaitable<std::unique_ptr<ws::WsStream>> open_stream(const RelayTls& tls, const TestRelay& relay,
                                                     ws::ExpectSelector expect, ws::SendSelector send) {
  const std::vector<std::string> offered{"vantor.v1"};
  auto conn = co_await connect::connect(tls, target_of(relay), offered, SendToken::yes);
  EXPECT_TRUE(conn);
  if (!conn) co_return nullptr;
  co_return std::make_unique<ws::WsStream>(std::move(conn->stream), expect, send);
}

TEST(WsStream, WritesSelectorAloneAndFramesWithoutLength) {
  rt::Runtime rt;
  TestRelay relay;
  auto tls = trusting(relay);
  auto received = std::make_shared<Received>();
  // With no steps and no wait for a first message, the relay side just reads and records until the
  // connection ends.
  relay.set_script(scripted({}, received, false));
  rt::block_on(rt, [&]() -> awaitable<void> {
    auto s = co_await open_stream(tls, relay, ws::ExpectSelector::no, ws::SendSelector::yes);
    if (!s) co_return;
    // The selector 0x02, then a frame: length 0x0003 and its three bytes.
    const Bytes both{0x02, 0x00, 0x03, 0xaa, 0xbb, 0xcc};
    auto took = co_await s->write(both);
    EXPECT_EQ(*took, 1u);  // the selector goes out alone
    // A write may take less than it was offered, so the caller goes on from the first byte not
    // taken. The remaining five are two of length and three of payload.
    took = co_await s->write(ByteView(both).subspan(1));
    EXPECT_EQ(*took, 5u);  // the whole frame in one call
    // A frame handed over one byte per call.
    const Bytes frame{0x00, 0x02, 0xdd, 0xee};
    // The adaptor has to keep a half-read length and a half-filled payload between calls. The
    // relay still sees one message, 0xdd 0xee.
    for (auto b : frame) {
      auto one = co_await s->write(ByteView(&b, 1));
      EXPECT_EQ(*one, 1u);
    }
    const Bytes zero_length{0x00, 0x00};
    // A frame of length zero is refused as soon as its length is known, and nothing is sent for
    // it: the relay's count below stays at three.
    auto empty = co_await s->write(zero_length);
    EXPECT_FALSE(empty);
    if (!empty) {
      EXPECT_EQ(empty.error().kind, IoKind::invalid_input);
      EXPECT_EQ(empty.error().text(), "empty Noise message");
    }
    EXPECT_TRUE(co_await s->flush());
  }());
  // The relay side receives in its own time, so the test waits for the count before it compares
  // contents.
  ASSERT_TRUE(relay.wait_until([&] { return received->snapshot().size() == 3; }));
  EXPECT_EQ(received->snapshot(), (std::vector<Bytes>{{0x02}, {0xaa, 0xbb, 0xcc}, {0xdd, 0xee}}));
}

TEST(WsStream, ReadsSelectorAndReframesMessages) {
  rt::Runtime rt;
  TestRelay relay;
  auto tls = trusting(relay);
  // 65535 is the largest payload a two-byte length can express.
  Bytes largest(65535, 0x5a);
  // Each step answers to a read below, in order. The ping yields nothing to the reader; the text,
  // the 65536-byte and the empty message each yield one error.
  relay.set_script(scripted({Step::raw({0x02}), Step::raw({1, 2, 3}), Step::ping(), Step::text("t"), Step::raw(largest),
                             Step::raw(Bytes(65536, 1)), Step::raw({}), Step::raw({9}), Step::close(1000)},
                            {}, false));
  rt::block_on(rt, [&]() -> awaitable<void> {
    auto s = co_await open_stream(tls, relay, ws::ExpectSelector::yes, ws::SendSelector::no);
    if (!s) co_return;
    std::uint8_t sel = 0;
    EXPECT_TRUE(co_await rt::read_exact(*s, std::span(&sel, 1)));
    EXPECT_EQ(sel, 0x02);
    Bytes frame(5);
    EXPECT_TRUE(co_await rt::read_exact(*s, frame));
    EXPECT_EQ(frame, (Bytes{0x00, 0x03, 1, 2, 3}));
    // Larger than the biggest possible frame of 65537 bytes, so a refusal cannot come from a lack
    // of room.
    Bytes buf(70000);
    auto text = co_await s->read(buf);  // the ping before it is skipped
    EXPECT_FALSE(text);
    if (text) co_return;
    EXPECT_EQ(text.error().kind, IoKind::invalid_data);
    EXPECT_EQ(text.error().text(), "text message on a binary protocol");
    // Two bytes of length and 65535 of payload. 0xff 0xff is 65535, and index 65536 is the last
    // payload byte.
    Bytes big(65537);
    EXPECT_TRUE(co_await rt::read_exact(*s, big));  // the adaptor stays usable after a refusal
    EXPECT_EQ(big[0], 0xff);
    EXPECT_EQ(big[1], 0xff);
    EXPECT_EQ(big[65536], 0x5a);
    // The first refusal is for 65536 bytes, one more than the length field can hold, the second
    // for the empty message.
    for (int i = 0; i < 2; ++i) {
      auto refused = co_await s->read(buf);
      EXPECT_FALSE(refused);
    if (refused) co_return;
      EXPECT_EQ(refused.error().text(), "invalid message size");
    }
    Bytes last(3);
    EXPECT_TRUE(co_await rt::read_exact(*s, last));
    EXPECT_EQ(last, (Bytes{0x00, 0x01, 9}));
    auto end = co_await s->read(buf);
    EXPECT_TRUE(end && *end == 0u);  // the relay's Close is the end of the stream
    // The end is lasting: a further read reports zero bytes again and not an error.
    end = co_await s->read(buf);
    EXPECT_TRUE(end && *end == 0u);
    // Writes after the close succeed; the message is lost.
    const Bytes lost{0x00, 0x01, 0x07};
    EXPECT_TRUE(co_await s->write(lost));
    EXPECT_TRUE(co_await s->flush());
  }());
}

TEST(WsStream, SelectorMessageOfWrongSizeIsRefusedThenFramesFlow) {
  rt::Runtime rt;
  TestRelay relay;
  auto tls = trusting(relay);
  // The first message should be a one-byte selector but has three bytes. The second is one byte
  // long, so it could be mistaken for the selector.
  relay.set_script(scripted({Step::raw({1, 2, 3}), Step::raw({4})}, {}, false));
  rt::block_on(rt, [&]() -> awaitable<void> {
    auto s = co_await open_stream(tls, relay, ws::ExpectSelector::yes, ws::SendSelector::no);
    if (!s) co_return;
    Bytes buf(16);
    auto bad = co_await s->read(buf);
    EXPECT_FALSE(bad);
    if (bad) co_return;
    EXPECT_EQ(bad.error().text(), "the selector must be a one-byte message");
    auto next = co_await s->read(buf);
    EXPECT_TRUE(next);
    if (!next) co_return;
    // The refused message used up the selector's place. The byte 4 therefore comes out as a frame
    // with its length, 0x00 0x01 0x04, and not as a bare selector.
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*next)), (Bytes{0x00, 0x01, 4}));
  }());
}

// Two devices meet at the relay's pairing slot; their streams then carry the selector
// and frames both ways.
TEST(WsStream, RelayedStreamBetweenTwoDevices) {
  rt::Runtime rt;
  TestRelay relay;
  auto tls = trusting(relay);
  relay::RegisterSlot reg;
  reg.rendezvous_id = relay::Token(Bytes(32, 0x42));
  reg.ttl_secs = 60;
  relay::JoinSlot join;
  join.rendezvous_id = relay::Token(Bytes(32, 0x42));
  const relay::RelayMessage reg_msg{reg}, join_msg{join};
  const std::vector<std::string> offered{"vantor.v1"};

  // The inviter gets its confirmation from the relay before the joiner connects, so the slot
  // exists when the join arrives.
  auto inviter = rt::block_on(rt, [&]() -> awaitable<Result<RelayConnection, RelayError>> {
    auto c = co_await connect::connect(tls, target_of(relay), offered, SendToken::yes);
    if (!c) co_return c;
    if (auto r = co_await connect::request(c->stream, reg_msg); !r) co_return unexpected(r.error());
    if (auto w = co_await connect::expect_waiting(c->stream); !w) co_return unexpected(w.error());
    co_return c;
  }());
  ASSERT_TRUE(inviter) << inviter.error().fmt();
  auto joiner = rt::block_on(rt, [&]() -> awaitable<Result<RelayConnection, RelayError>> {
    auto c = co_await connect::connect(tls, target_of(relay), offered, SendToken::no);
    if (!c) co_return c;
    if (auto r = co_await connect::request(c->stream, join_msg); !r) co_return unexpected(r.error());
    if (auto m = co_await connect::expect_message(c->stream, std::chrono::seconds(5)); !m) co_return unexpected(m.error());
    co_return c;
  }());
  ASSERT_TRUE(joiner) << joiner.error().fmt();
  // The inviter's arrival message can come only after the join. It must be read before the adaptor
  // takes the connection, which would otherwise treat it as the selector.
  ASSERT_TRUE(rt::block_on(rt, connect::expect_message(inviter->stream, std::chrono::seconds(5))));

  ws::WsStream accepting(std::move(inviter->stream), ws::ExpectSelector::yes, ws::SendSelector::no);
  ws::WsStream dialing(std::move(joiner->stream), ws::ExpectSelector::no, ws::SendSelector::yes);
  // One coroutine plays both ends in turn, so each write has to finish while nobody is reading on
  // the other side.
  rt::block_on(rt, [&]() -> awaitable<void> {
    const Bytes out{0x01, 0x00, 0x04, 't', 'e', 's', 't'};
    EXPECT_TRUE(co_await rt::write_all(dialing, out));
    EXPECT_TRUE(co_await dialing.flush());
    // The comparison covers all seven bytes: the selector and the length, which the relay carries
    // apart or not at all, are restored for the reader.
    Bytes in(out.size());
    EXPECT_TRUE(co_await rt::read_exact(accepting, in));
    EXPECT_EQ(in, out);
    const Bytes back{0x00, 0x02, 'o', 'k'};
    EXPECT_TRUE(co_await rt::write_all(accepting, back));
    // The accepting end shuts down before the dialing end has read anything. The reply must still
    // arrive whole, and only then the end of the stream.
    EXPECT_TRUE(co_await accepting.shutdown());
    Bytes got(back.size());
    EXPECT_TRUE(co_await rt::read_exact(dialing, got));
    EXPECT_EQ(got, back);
    Bytes rest(8);
    auto end = co_await dialing.read(rest);
    EXPECT_TRUE(end && *end == 0u);
  }());
}

}  // namespace
}  // namespace vantor::relay_client::testing
