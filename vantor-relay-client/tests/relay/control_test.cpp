/*
 * Plays scripted relay behaviour against the request and reply functions that work on an open
 * connection. Each scripted run connects, sends one DIAL and performs a single waiting operation,
 * whose outcome is reduced to success or a RelayError. The script is installed on the relay before
 * the connection it applies to is opened. A table covers the possible replies, and separate tests
 * check the bytes of the request and a request made after the relay has closed.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "scripted.hpp"

namespace vantor::relay_client::testing {
namespace {

namespace relay = protocol::relay;
using test_relay::TestRelay;

// Builds the same message on every call, which lets a test compare the bytes the relay received
// with a fresh encoding.
relay::RelayMessage dial_message() {
  relay::Dial d;
  d.token = relay::Token(Bytes(32, 5));
  return d;
}

relay::RelayMessage relay_error(relay::RelayErrorCode code) {
  relay::RelayError e;
  e.code = code;
  return e;
}

// The three ways to wait: waiting accepts only WAITING, message passes over any number of WAITING
// until the arrival, and recv returns the next message of whatever kind.
enum class Op { waiting, message, recv };

struct Case {
  const char* name;
  std::vector<Step> steps;
  Op op;
  std::optional<RelayError> want;  // none: success
};

// Sends DIAL, then runs the operation against what the relay plays.
Result<void, RelayError> run(rt::Runtime& rt, TestRelay& relay, const RelayTls& tls, Op op,
                             std::chrono::milliseconds limit) {
  // The lambda captures by reference and is a temporary. It lives until the end of this full
  // expression, and so until block_on has the result.
  return rt::block_on(rt, [&]() -> boost::asio::awaitable<Result<void, RelayError>> {
    const std::vector<std::string> offered{"vantor.v1"};
    auto conn = co_await connect::connect(tls, target_of(relay), offered, SendToken::yes);
    if (!conn) co_return unexpected(conn.error());
    const auto dial = dial_message();
    // A failure to connect or send is returned in the same form as a failure of the operation, so
    // a case sees only the first error.
    if (auto sent = co_await connect::request(conn->stream, dial); !sent) co_return unexpected(sent.error());
    switch (op) {
      case Op::waiting: {
        // Takes no limit here; the limit given to run applies to the other two operations.
        auto w = co_await connect::expect_waiting(conn->stream);
        if (!w) co_return unexpected(w.error());
        co_return Result<void, RelayError>{};
      }
      case Op::message:
        co_return co_await connect::expect_message(conn->stream, limit);
      // The message itself is dropped: success says only that one arrived and could be decoded.
      case Op::recv: {
        auto m = co_await connect::recv_message(conn->stream, limit);
        if (!m) co_return unexpected(m.error());
        co_return Result<void, RelayError>{};
      }
    }
    co_return Result<void, RelayError>{};
  }());
}

TEST(RelayControl, ExchangeOutcomes) {
  using S = Step;
  const auto waiting = S::msg(relay::Waiting{3});
  const auto connected = S::msg(relay::Connected{});
  std::vector<S> endless_waiting;
  // 40 messages 20 ms apart last about 800 ms, so WAITING is still arriving when the 300 ms limit
  // runs out. The limit thus covers the whole wait.
  for (int i = 0; i < 40; ++i) {
    endless_waiting.push_back(waiting);
    endless_waiting.push_back(S::sleep(std::chrono::milliseconds(20)));
  }
  // A close with a code and a dropped connection both end as Closed. At the size limit the errors
  // differ: 65536 bytes still reach the decoder and fail there, while 65537 end the connection.
  std::vector<Case> cases = {
      {"three WAITING then arrival", {waiting, waiting, waiting, connected}, Op::message, std::nullopt},
      {"WAITING until the limit", endless_waiting, Op::message, RelayError::Timeout()},
      {"arrival where WAITING is required", {connected}, Op::waiting, RelayError::Protocol("expected WAITING")},
      {"ping before WAITING", {S::ping(), waiting}, Op::waiting, std::nullopt},
      {"text message", {S::text("hello")}, Op::message, RelayError::Protocol("text message")},
      {"close with 4000", {waiting, S::close(4000)}, Op::message, RelayError::Closed()},
      {"connection dropped", {S::drop()}, Op::waiting, RelayError::Closed()},
      {"relay error while waiting", {waiting, S::msg(relay_error(relay::RelayErrorCode::no_listener))}, Op::message,
       RelayError::Relay(relay::RelayErrorCode::no_listener)},
      {"relay error instead of WAITING", {S::msg(relay_error(relay::RelayErrorCode::slot_exists))}, Op::waiting,
       RelayError::Relay(relay::RelayErrorCode::slot_exists)},
      {"undecodable message", {S::raw({0xa1, 0x00, 0x07})}, Op::message, RelayError::Protocol("malformed relay message")},
      {"unexpected kind", {S::msg(relay::TokenSetAck{1, 2})}, Op::message, RelayError::Protocol("unexpected relay message")},
      {"recv returns any kind", {S::msg(relay::TokenSetAck{1, 2})}, Op::recv, std::nullopt},
      {"silence", {}, Op::recv, RelayError::Timeout()},
      // 64 KiB is the largest message a relay connection takes; one byte more ends it.
      {"message over 64 KiB", {S::raw(Bytes(65537, 0xa0))}, Op::recv, RelayError::Closed()},
      {"message of 64 KiB", {S::raw(Bytes(65536, 0xa0))}, Op::recv, RelayError::Protocol("malformed relay message")},
  };
  // A case that should time out plays a relay that never sends what ends the wait, so
  // the short limit decides it however loaded the machine is. Every other case ends on
  // what the relay plays; its long limit only stops a hang.
  constexpr auto SHORT_LIMIT = std::chrono::milliseconds(300);
  constexpr auto LONG_LIMIT = std::chrono::seconds(30);
  rt::Runtime rt;
  TestRelay relay;
  auto tls = trusting(relay);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one relay, and each run opens a connection of its own that plays the script
    // set here.
    relay.set_script(scripted(c.steps));
    // Derived from the expected error, so "silence" and "WAITING until the limit" get 300 ms and
    // the others 30 s.
    const bool times_out = c.want && *c.want == RelayError::Timeout();
    auto got = run(rt, relay, tls, c.op, times_out ? SHORT_LIMIT : LONG_LIMIT);
    if (!c.want) {
      // The streamed text is evaluated only if the check fails, so error() is not read from a
      // success.
      EXPECT_TRUE(got) << got.error().fmt();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.want) << got.error().fmt();
    }
  }
}

TEST(RelayControl, RelayErrorDisplaysTheCodeName) {
  EXPECT_EQ(RelayError::Relay(relay::RelayErrorCode::no_listener).fmt(), "the relay answered with NoListener");
  EXPECT_EQ(RelayError::ClosedWithCode(4001).fmt(), "the relay closed the connection with code 4001");
}

TEST(RelayControl, RequestArrivesAsOneBinaryMessage) {
  rt::Runtime rt;
  TestRelay relay;
  auto tls = trusting(relay);
  auto received = std::make_shared<Received>();
  relay.set_script(scripted({}, received));
  // With no steps to play the relay stays silent, and the 100 ms wait gives DIAL time to arrive
  // before the snapshot.
  ASSERT_TRUE(run(rt, relay, tls, Op::recv, std::chrono::milliseconds(100)).error() == RelayError::Timeout());
  auto got = received->snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], relay::encode_message(dial_message()));
}

TEST(RelayControl, RequestAfterTheRelayClosedFailsAtOnce) {
  rt::Runtime rt;
  TestRelay relay;
  auto tls = trusting(relay);
  relay.set_script(scripted({Step::close(1000)}, {}, false));
  auto got = rt::block_on(rt, [&]() -> boost::asio::awaitable<Result<void, RelayError>> {
    const std::vector<std::string> offered{"vantor.v1"};
    auto conn = co_await connect::connect(tls, target_of(relay), offered, SendToken::yes);
    if (!conn) co_return unexpected(conn.error());
    // Reading first makes the stream take in the close, so the request below starts on a
    // connection known to be closed.
    auto closed = co_await connect::recv_message(conn->stream, std::chrono::seconds(5));
    // EXPECT rather than ASSERT, because a failed ASSERT uses a plain return, which a coroutine
    // does not allow.
    EXPECT_EQ(closed.error(), RelayError::Closed());
    const auto start = connect::Clock::now();
    const auto dial = dial_message();
    auto sent = co_await connect::request(conn->stream, dial);
    EXPECT_LT(connect::Clock::now() - start, std::chrono::seconds(5));
    co_return sent;
  }());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), RelayError::Closed());
}

}  // namespace
}  // namespace vantor::relay_client::testing
