// The relay control exchange at the start of a relayed call, run by the real client
// coroutines against a WebSocket relay that plays hostile input, then the call's data
// connection as the accepting side reads it. Both ends share one io_context on the
// fuzzing thread and a socketpair: the client runs the upgrade and everything after it
// as it does over TCP, without a connect, an accept or a thread hand-off per input. The input is records of
// [kind][length u16 LE][bytes]; kind & 3 is a binary message, a text message, a ping
// or a close. The client upgrades, sends DIAL, expects WAITING, then waits for the
// peer's arrival; once CONNECTED came, the rest is read through the WebSocket stream
// that expects the selector as a one-byte message, the selector read and the peeked
// stream that hands the byte out again. What it answers and reads must match a model
// worked out from the records alone.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>

#include "engine/net/peeked_stream.hpp"
#include "relay_client/connect.hpp"
#include "rt/byte_stream.hpp"
#include "transport/ws_stream.hpp"

using namespace vantor;
using namespace vantor::relay_client;
namespace relay = protocol::relay;
namespace asio = boost::asio;
using local = asio::local::stream_protocol;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The harness links no TLS sources: the exchange functions it calls never ask for the
// built-in roots.
void vantor::relay_client::tls::ensure_builtin_roots(const RelayTls&) {}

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

// The relay's end of a socketpair, on the same io_context as the client: the upgrade
// is answered with our subprotocol, DIAL is read, then the script is played as a Beast
// server plays it (messages cut into frames of 4 KiB, an empty ping, a Close with
// 1000), then a Close if the script had none. Its sending side then ends and what the
// client still sends is read up to its end, so that the client sees an orderly end,
// never a reset.
class Relay {
 public:
  explicit Relay(local::socket s) : s_(std::move(s)) {}

  static asio::awaitable<void> play(local::socket s, std::vector<Step> steps) {
    Relay r(std::move(s));
    if (co_await r.upgrade() && co_await r.skip_frame()) {
      for (const auto& step : steps) {
        if (step.kind == 3) break;
        const bool sent = step.kind == 2 ? co_await r.frame(0x89, true, {})
                                         : co_await r.message(step.kind == 1 ? 0x81 : 0x82, step.data);
        if (!sent) break;
      }
      static const std::uint8_t normal[2] = {0x03, 0xe8};
      (void)co_await r.frame(0x88, true, ByteView(normal, 2));
    }
    boost::system::error_code ec;
    r.s_.shutdown(local::socket::shutdown_send, ec);
    std::uint8_t sink[4096];
    for (;;) {
      auto [rec, n] = co_await r.s_.async_read_some(asio::buffer(sink), use_tuple);
      if (rec) break;
    }
  }

 private:
  asio::awaitable<bool> upgrade() {
    auto [ec, n] = co_await asio::async_read_until(s_, asio::dynamic_buffer(in_), "\r\n\r\n", use_tuple);
    if (ec) co_return false;
    constexpr std::string_view KEY = "Sec-WebSocket-Key: ";
    const auto at = in_.find(KEY);
    check(at != std::string::npos && at < n);
    const std::string key = in_.substr(at + KEY.size(), in_.find("\r\n", at) - at - KEY.size()) +
                            "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    in_.erase(0, n);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    check(EVP_Digest(key.data(), key.size(), digest, &digest_len, EVP_sha1(), nullptr) == 1);
    unsigned char accept[64];
    const int accept_len = EVP_EncodeBlock(accept, digest, static_cast<int>(digest_len));
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
                             "Sec-WebSocket-Accept: " +
                             std::string(reinterpret_cast<const char*>(accept), static_cast<std::size_t>(accept_len)) +
                             "\r\nSec-WebSocket-Protocol: vantor.v1\r\n\r\n";
    co_return co_await send(ByteView(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
  }

  asio::awaitable<bool> read_exact(std::size_t n) {
    if (in_.size() < n) {
      auto [ec, got] = co_await asio::async_read(s_, asio::dynamic_buffer(in_), asio::transfer_exactly(n - in_.size()),
                                                 use_tuple);
      if (ec) co_return false;
    }
    co_return true;
  }

  // The client's one frame (DIAL), masked as every client frame is.
  asio::awaitable<bool> skip_frame() {
    if (!co_await read_exact(2)) co_return false;
    const std::size_t short_len = static_cast<std::uint8_t>(in_[1]) & 0x7f;
    const std::size_t ext = short_len == 126 ? 2 : short_len == 127 ? 8 : 0;
    if (!co_await read_exact(2 + ext)) co_return false;
    std::uint64_t len = short_len;
    if (ext > 0) {
      len = 0;
      for (std::size_t i = 0; i < ext; ++i) len = len << 8 | static_cast<std::uint8_t>(in_[2 + i]);
    }
    const std::size_t whole = 2 + ext + ((static_cast<std::uint8_t>(in_[1]) & 0x80) ? 4 : 0) + len;
    if (!co_await read_exact(whole)) co_return false;
    in_.erase(0, whole);
    co_return true;
  }

  asio::awaitable<bool> frame(std::uint8_t first, bool fin, ByteView payload) {
    Bytes f{static_cast<std::uint8_t>(fin ? first | 0x80 : first & 0x7f)};
    if (payload.size() < 126) {
      f.push_back(static_cast<std::uint8_t>(payload.size()));
    } else {
      const auto n = payload.size();
      f.insert(f.end(), {126, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    f.insert(f.end(), payload.begin(), payload.end());
    co_return co_await send(f);
  }

  asio::awaitable<bool> message(std::uint8_t opcode, const Bytes& data) {
    constexpr std::size_t PIECE = 4096;
    std::size_t at = 0;
    do {
      const std::size_t n = std::min(PIECE, data.size() - at);
      const bool fin = at + n == data.size();
      const std::uint8_t op = at == 0 ? opcode : 0x00;  // then continuation frames
      if (!co_await frame(op, fin, ByteView(data.data() + at, n))) co_return false;
      at += n;
    } while (at < data.size());
    co_return true;
  }

  asio::awaitable<bool> send(ByteView bytes) {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    co_return !ec;
  }

  local::socket s_;
  std::string in_;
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

asio::awaitable<Outcome> exchange(int fd, std::size_t chunk) {
  Outcome out;
  // What connect() asks of the upgrade for ws://127.0.0.1/ with our subprotocol.
  transport::ws::ClientOptions opts;
  opts.host = "127.0.0.1";
  opts.host_header = "127.0.0.1";
  opts.headers.emplace_back("Sec-WebSocket-Protocol", "vantor.v1");
  opts.deadline = connect::Clock::now() + connect::OPEN_DEADLINE;
  auto opened = co_await transport::ws::open_client_on(co_await asio::this_coro::executor, fd, std::move(opts));
  if (!opened) {
    out.open = RelayError::from_ws(opened.error());
    co_return out;
  }
  check(opened->protocol == "vantor.v1");
  auto conn = std::move(opened->connection);
  relay::Dial dial;
  dial.token = relay::Token(Bytes(32, 5));
  if (auto sent = co_await connect::request(conn, relay::RelayMessage(std::move(dial))); !sent) {
    out.open = sent.error();
    co_return out;
  }
  auto w = co_await connect::expect_waiting(conn);
  if (!w) {
    out.waiting = w.error();
    co_return out;
  }
  out.reached_arrival = true;
  auto a = co_await connect::expect_message(conn, std::chrono::seconds(20));
  if (!a) {
    out.arrival = a.error();
    co_return out;
  }
  co_await read_call(std::move(conn), chunk, out);
  co_return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One io_context run on this thread, kept for the whole run; each input runs on it
  // until nothing is left, the relay's end included.
  static auto* io = new asio::io_context(1);
  auto steps = steps_of(data, size);
  const Model want = model_of(steps);
  const CallModel call = call_model_of(steps, want.call_starts);
  const std::size_t chunk = size > 0 ? 1 + data[size - 1] % 97 : 1;
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  local::socket relay_end(*io);
  relay_end.assign(local(), fds[1]);
  asio::co_spawn(*io, Relay::play(std::move(relay_end), std::move(steps)), asio::detached);
  std::optional<Outcome> outcome;
  asio::co_spawn(*io, exchange(fds[0], chunk), [&outcome](std::exception_ptr ep, Outcome o) {
    if (ep) std::rethrow_exception(ep);
    outcome = std::move(o);
  });
  io->restart();
  io->run();
  check(outcome.has_value());
  const Outcome& got = *outcome;
  check(!got.open.has_value());  // the relay always accepts and reads DIAL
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
