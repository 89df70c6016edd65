// The relay control exchange at the start of a relayed call, run by the real client
// coroutines against a loopback WebSocket relay that plays hostile input, then the
// call's data connection as the accepting side reads it. The input is records of
// [kind][length u16 LE][bytes]; kind & 3 is a binary message, a text message, a ping
// or a close. The client connects, sends DIAL, expects WAITING, then waits for the
// peer's arrival; once CONNECTED came, the rest is read through the WebSocket stream
// that expects the selector as a one-byte message, the selector read and the peeked
// stream that hands the byte out again. What it answers and reads must match a model
// worked out from the records alone.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "engine/net/peeked_stream.hpp"
#include "relay_client/connect.hpp"
#include "rt/byte_stream.hpp"
#include "rt/runtime.hpp"
#include "transport/ws_stream.hpp"

using namespace vantor;
using namespace vantor::relay_client;
namespace relay = protocol::relay;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// The harness links no TLS sources: it speaks plain ws://, where connect never asks for
// the built-in roots.
void vantor::relay_client::tls::ensure_builtin_roots(const RelayTls&) {}
using tcp = asio::ip::tcp;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Step {
  std::uint8_t kind = 0;  // 0 binary, 1 text, 2 ping, 3 close
  Bytes data;
};

std::vector<Step> steps_of(const std::uint8_t* data, std::size_t size) {
  std::vector<Step> out;
  std::size_t at = 0;
  while (at + 3 <= size && out.size() < 16) {
    const std::size_t len = std::min<std::size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    out.push_back({static_cast<std::uint8_t>(data[at] & 3), Bytes(data + at + 3, data + at + 3 + len)});
    at += 3 + len;
  }
  return out;
}

// The relay: each connection takes the script current when it is accepted; the upgrade
// picks our subprotocol, the first message (DIAL) is read, then the script is played and
// the connection closed. Connections are served one after the other.
class LoopbackRelay {
 public:
  LoopbackRelay() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void set_script(std::vector<Step> steps) {
    std::lock_guard lock(m_);
    script_ = std::move(steps);
  }

 private:
  void serve() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) continue;
      std::vector<Step> steps;
      {
        std::lock_guard lock(m_);
        steps = script_;
      }
      // On this thread: a run ends only after its client dropped the connection, so the
      // close below never waits for long, and a thread per connection would cost more
      // than the run itself.
      play(std::move(socket), steps);
    }
  }

  static void play(tcp::socket socket, const std::vector<Step>& steps) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);  // small messages in a row: no Nagle waits
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(boost::beast::http::field::sec_websocket_protocol, "vantor.v1");
    }));
    ws.accept(ec);
    if (ec) return;
    boost::beast::flat_buffer dial;
    ws.read(dial, ec);
    if (ec) return;
    for (const auto& s : steps) {
      switch (s.kind) {
        case 0:
        case 1:
          ws.text(s.kind == 1);
          ws.write(asio::buffer(s.data), ec);
          break;
        case 2: ws.ping({}, ec); break;
        case 3: ws.close(websocket::close_code::normal, ec); return;
      }
      if (ec) return;
    }
    ws.close(websocket::close_code::normal, ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::mutex m_;
  std::vector<Step> script_;
  std::thread thread_;  // runs for the life of the process
};

// What the exchange must answer, from the script alone: the result of expect_waiting,
// then (when that succeeded) the result of expect_message.
struct Model {
  std::optional<RelayError> waiting;  // none: WAITING came
  std::optional<RelayError> arrival;  // none: CONNECTED came
  bool text_seen = false;             // a text message ends the exchange either way
  std::size_t call_starts = 0;        // the first record after CONNECTED
};

// The call's data connection after CONNECTED, as the accepting side reads it.
struct CallModel {
  std::optional<std::uint8_t> selector;  // none: the selector read fails
  Bytes bytes;                           // what the session code reads after it
  bool fails = false;                    // the reads end with an error, not the end
};

CallModel call_model_of(const std::vector<Step>& steps, std::size_t from) {
  CallModel m;
  for (std::size_t i = from; i < steps.size(); ++i) {
    const auto& s = steps[i];
    if (s.kind == 2) continue;
    if (s.kind == 3) return m;
    if (s.kind == 1 || (!m.selector && s.data.size() != 1) || (m.selector && s.data.empty())) {
      m.fails = true;
      return m;
    }
    if (!m.selector) {
      m.selector = s.data[0];
      continue;
    }
    m.bytes.push_back(static_cast<std::uint8_t>(s.data.size() >> 8));
    m.bytes.push_back(static_cast<std::uint8_t>(s.data.size()));
    m.bytes.insert(m.bytes.end(), s.data.begin(), s.data.end());
  }
  return m;
}

Model model_of(const std::vector<Step>& steps) {
  Model m;
  bool after_waiting = false;
  auto finish = [&](RelayError e) {
    (after_waiting ? m.arrival : m.waiting) = std::move(e);
    return m;
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    if (s.kind == 2) continue;
    if (s.kind == 3) return finish(RelayError::Closed());
    if (s.kind == 1) {
      m.text_seen = true;
      return finish(RelayError::Protocol("text message"));
    }
    auto msg = relay::decode_message(s.data);
    if (!msg) return finish(RelayError::Protocol("malformed relay message"));
    if (auto* e = std::get_if<relay::RelayError>(&*msg)) return finish(RelayError::Relay(e->code));
    if (!after_waiting) {
      if (!std::holds_alternative<relay::Waiting>(*msg)) return finish(RelayError::Protocol("expected WAITING"));
      after_waiting = true;
      continue;
    }
    if (std::holds_alternative<relay::Waiting>(*msg)) continue;
    if (std::holds_alternative<relay::Connected>(*msg)) {
      m.call_starts = i + 1;
      return m;
    }
    return finish(RelayError::Protocol("unexpected relay message"));
  }
  return finish(RelayError::Closed());
}

struct Outcome {
  std::optional<RelayError> open;
  std::optional<RelayError> waiting;
  std::optional<RelayError> arrival;
  bool reached_arrival = false;
  // The call, once CONNECTED came.
  std::optional<std::uint8_t> selector;
  std::optional<std::uint8_t> again;  // the peeked stream's first byte
  Bytes bytes;
  bool call_failed = false;
};

asio::awaitable<void> read_call(transport::ws::WsConnection ws, std::size_t chunk, Outcome& out) {
  auto stream = std::make_unique<transport::ws::WsStream>(std::move(ws), transport::ws::ExpectSelector::yes,
                                                          transport::ws::SendSelector::no);
  std::uint8_t byte = 0;
  if (!co_await rt::read_exact(*stream, std::span<std::uint8_t>(&byte, 1))) {
    out.call_failed = true;
    co_return;
  }
  out.selector = byte;
  engine::net::PeekedStream peeked(std::move(stream), byte);
  std::uint8_t first = 0;
  auto got = co_await peeked.read(std::span<std::uint8_t>(&first, 1));
  check(got.has_value() && *got == 1);
  out.again = first;
  Bytes buf(chunk);
  for (;;) {
    auto n = co_await peeked.read(buf);
    if (!n) {
      out.call_failed = true;
      co_return;
    }
    if (*n == 0) co_return;
    out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

asio::awaitable<Outcome> exchange(const RelayTls& tls, std::uint16_t port, std::size_t chunk) {
  Outcome out;
  RelayTarget target{"ws://127.0.0.1:" + std::to_string(port), std::nullopt};
  auto conn = co_await connect::connect(tls, target, {"vantor.v1"}, SendToken::no);
  if (!conn) {
    out.open = conn.error();
    co_return out;
  }
  relay::Dial dial;
  dial.token = relay::Token(Bytes(32, 5));
  if (auto sent = co_await connect::request(conn->stream, relay::RelayMessage(std::move(dial))); !sent) {
    out.open = sent.error();
    co_return out;
  }
  auto w = co_await connect::expect_waiting(conn->stream);
  if (!w) {
    out.waiting = w.error();
    co_return out;
  }
  out.reached_arrival = true;
  auto a = co_await connect::expect_message(conn->stream, std::chrono::seconds(20));
  if (!a) {
    out.arrival = a.error();
    co_return out;
  }
  co_await read_call(std::move(conn->stream), chunk, out);
  co_return out;
}

struct World {
  rt::Runtime runtime{1, 1};
  LoopbackRelay relay;
  RelayTls tls;  // ws:// on loopback uses no TLS
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World;  // kept for the whole run: threads of its own
  auto steps = steps_of(data, size);
  const Model want = model_of(steps);
  const CallModel call = call_model_of(steps, want.call_starts);
  const std::size_t chunk = size > 0 ? 1 + data[size - 1] % 97 : 1;
  world->relay.set_script(std::move(steps));
  const Outcome got = rt::block_on(world->runtime, exchange(world->tls, world->relay.port(), chunk));
  check(!got.open.has_value());  // the loopback relay always accepts and reads DIAL
  if (want.text_seen && (got.waiting || got.arrival)) {
    // Invalid UTF-8 in a text message fails the read itself.
    const auto& e = got.waiting ? *got.waiting : *got.arrival;
    check(e == RelayError::Protocol("text message") || e == RelayError::Closed());
    return 0;
  }
  check(got.waiting == want.waiting);
  check(got.reached_arrival == !want.waiting.has_value());
  if (got.reached_arrival) check(got.arrival == want.arrival);
  if (got.reached_arrival && !got.arrival) {
    check(got.selector == call.selector);
    if (got.selector) {
      check(got.again == got.selector);
      check(got.bytes == call.bytes);
      check(got.call_failed == call.fails);
    }
  }
  return 0;
}
