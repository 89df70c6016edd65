// The relay control exchange at the start of a relayed call, run by the real client
// coroutines against a loopback WebSocket relay that plays hostile input. The input is
// records of [kind][length u16 LE][bytes]; kind & 3 is a binary message, a text
// message, a ping or a close. The client connects, sends DIAL, expects WAITING, then
// waits for the peer's arrival. What it answers must match a model of the exchange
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

#include "relay_client/connect.hpp"
#include "rt/runtime.hpp"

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
// the connection closed.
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
      // Its own thread: the last connection may still be closing when the next arrives.
      std::thread([s = std::move(socket), steps = std::move(steps)]() mutable { play(std::move(s), steps); })
          .detach();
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
};

Model model_of(const std::vector<Step>& steps) {
  Model m;
  bool after_waiting = false;
  auto finish = [&](RelayError e) {
    (after_waiting ? m.arrival : m.waiting) = std::move(e);
    return m;
  };
  for (const auto& s : steps) {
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
    if (std::holds_alternative<relay::Connected>(*msg)) return m;
    return finish(RelayError::Protocol("unexpected relay message"));
  }
  return finish(RelayError::Closed());
}

struct Outcome {
  std::optional<RelayError> open;
  std::optional<RelayError> waiting;
  std::optional<RelayError> arrival;
  bool reached_arrival = false;
};

asio::awaitable<Outcome> exchange(const RelayTls& tls, std::uint16_t port) {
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
  if (!a) out.arrival = a.error();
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
  world->relay.set_script(std::move(steps));
  const Outcome got = rt::block_on(world->runtime, exchange(world->tls, world->relay.port()));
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
  return 0;
}
