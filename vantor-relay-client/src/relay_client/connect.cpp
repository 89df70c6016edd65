/*
 * Opens a WebSocket connection to a relay and runs the message exchanges on it. connect splits the
 * target's URL into host, port and path, checks the texts that go into headers, and keeps the
 * opened connection only if the relay chose an offered subprotocol. After that, request sends one
 * message, and the three receiving functions read through recv_until, which skips pings and pongs
 * and returns a decoded message or an error. Buffers that held message bytes are wiped after use.
 */
#include "relay_client/connect.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "relay_client/url.hpp"
#include "util/encoding.hpp"

namespace vantor::relay_client::connect {
namespace {

namespace ws = transport::ws;
namespace relay = protocol::relay;

// Refuses control characters other than tab, so CR or LF cannot end the header line early; bytes
// from 0x80 up pass. The loop variable is unsigned because a signed char would make those bytes
// negative and fail them.
bool is_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c != 0x09 && (c < 0x20 || c == 0x7f)) return false;
  }
  return true;
}

// Stricter than is_header_value: bytes above 0x7e fail as well, while tab and space pass.
bool is_visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c != 0x09 && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// What the upgrade request is made of: host to connect to, Host header, path.
struct Endpoint {
  std::string host;  // without brackets
  std::string host_header;
  std::string target;
  std::uint16_t port = 0;
  bool tls = true;
};

// Takes the URL returned by websocket_url. The scheme chooses TLS with port 443 or plain with port
// 80, and an explicit port replaces either. Only the path goes into target; a query is not carried
// over.
Result<Endpoint, RelayError> endpoint_of(const std::string& url) {
  const auto not_ws = unexpected(RelayError::InvalidUrl("not a WebSocket URL"));
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return not_ws;
  const auto& u = *parsed;
  Endpoint e;
  e.tls = u.scheme() == "wss";
  std::string host(u.encoded_host());
  // The host is read in encoded form, so an escaped one still shows its '%' and is refused rather
  // than decoded.
  if (host.empty() || host.find('%') != std::string::npos) return not_ws;
  // Brackets are stripped for connecting only; host_header keeps them.
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return not_ws;
    e.host = host.substr(1, host.size() - 2);
  } else {
    e.host = host;
  }
  e.port = e.tls ? 443 : 80;
  if (u.has_port()) {
    auto text = u.port();
    // At most five digits keep v within 99999, so it cannot overflow before the range check: 70000
    // gets through the loop and is refused after it.
    if (text.empty() || text.size() > 5) return not_ws;
    unsigned v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return not_ws;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535) return not_ws;
    e.port = static_cast<std::uint16_t>(v);
  }
  e.host_header = std::string(u.encoded_host_and_port());
  e.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  return e;
}

// Failures of the exchange itself: the connection's own error is not passed on.
RelayError exchange_error(const ws::WsError& e) {
  return e.kind == ws::WsError::Kind::timeout ? RelayError::Timeout() : RelayError::Closed();
}

// The deadline is a fixed point in time, so a relay that keeps sending pings cannot prolong the
// wait.
boost::asio::awaitable<Result<relay::RelayMessage, RelayError>> recv_until(ws::WsConnection& conn,
                                                                           Clock::time_point deadline) {
  for (;;) {
    auto item = co_await conn.next_item(deadline);
    if (!item) co_return unexpected(exchange_error(item.error()));
    switch (item->kind) {
      case ws::ItemKind::text:
        wipe(item->data);
        co_return unexpected(RelayError::Protocol("text message"));
      case ws::ItemKind::binary: {
        // Decoding comes before the wipe, and the wipe before the result is examined, so malformed
        // messages are cleared too.
        auto msg = relay::decode_message(item->data);
        wipe(item->data);
        if (!msg) co_return unexpected(RelayError::Protocol("malformed relay message"));
        co_return std::move(*msg);
      }
      case ws::ItemKind::ping:
      case ws::ItemKind::pong:
        continue;
      case ws::ItemKind::close:
      case ws::ItemKind::end:
        co_return unexpected(RelayError::Closed());
    }
  }
}

}  // namespace

// The reference parameters are not copied into the coroutine, so what they refer to must live
// until it finishes; protocols is read again after the handshake.
boost::asio::awaitable<Result<RelayConnection, RelayError>> connect(const RelayTls& tls, const RelayTarget& target,
                                                                    const std::vector<std::string>& protocols,
                                                                    SendToken send_token, Clock::duration deadline) {
  auto url = websocket_url(target.url);
  if (!url) co_return unexpected(std::move(url).error());
  auto endpoint = endpoint_of(*url);
  if (!endpoint) co_return unexpected(std::move(endpoint).error());

  std::string offered;
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (i) offered += ", ";
    offered += protocols[i];
  }
  if (!is_header_value(offered)) co_return unexpected(RelayError::InvalidUrl("bad subprotocol"));

  ws::ClientOptions opts;
  opts.host = endpoint->host;
  opts.port = endpoint->port;
  opts.host_header = endpoint->host_header;
  opts.target = endpoint->target;
  // Before :: only namespaces and types are looked up, so the parameter named tls does not hide
  // the namespace.
  if (endpoint->tls) tls::ensure_builtin_roots(tls);
  if (endpoint->tls) opts.tls = tls.connector;
  opts.headers.emplace_back("Sec-WebSocket-Protocol", offered);
  if (send_token == SendToken::yes && target.token) {
    std::string value = "Bearer " + base64url_encode(target.token->reveal());
    if (!is_header_value(value)) {
      wipe(value);
      co_return unexpected(RelayError::InvalidUrl("bad token"));
    }
    opts.headers.emplace_back("Authorization", std::move(value));
  }
  // The time allowed starts here, after the local checks, and is not reduced by them.
  opts.deadline = Clock::now() + deadline;

  auto ex = co_await boost::asio::this_coro::executor;
  auto opened = co_await ws::open_client(ex, std::move(opts));
  if (!opened) {
    const auto& e = opened.error();
    if (e.kind == ws::WsError::Kind::timeout) co_return unexpected(RelayError::Timeout());
    if (e.kind == ws::WsError::Kind::http_status) co_return unexpected(RelayError::HttpStatus(e.status));
    co_return unexpected(RelayError::from_ws(e));
  }
  const auto& chosen = opened->protocol;
  // A reply without a subprotocol is refused as well, and with an empty protocols list nothing can
  // match.
  bool ok = chosen && is_visible_ascii(*chosen);
  if (ok) {
    ok = false;
    for (const auto& p : protocols) ok = ok || p == *chosen;
  }
  // Dropping `opened` closes the socket.
  if (!ok) co_return unexpected(RelayError::Protocol("the relay selected a subprotocol that was not offered"));
  co_return RelayConnection{std::move(opened->connection), *chosen};
}

boost::asio::awaitable<Result<void, RelayError>> request(ws::WsConnection& conn, const relay::RelayMessage& message) {
  Bytes bytes = relay::encode_message(message);
  auto sent = co_await conn.send_binary(bytes, Clock::now() + REQUEST_DEADLINE);
  wipe(bytes);  // may hold rendezvous tokens
  if (!sent) co_return unexpected(exchange_error(sent.error()));
  co_return Result<void, RelayError>{};
}

boost::asio::awaitable<Result<relay::RelayMessage, RelayError>> recv_message(ws::WsConnection& conn,
                                                                             Clock::duration limit) {
  // This is a plain function, not a coroutine, so the limit starts when it is called, not when the
  // result is awaited.
  return recv_until(conn, Clock::now() + limit);
}

boost::asio::awaitable<Result<std::uint64_t, RelayError>> expect_waiting(ws::WsConnection& conn) {
  auto msg = co_await recv_until(conn, Clock::now() + WAITING_DEADLINE);
  if (!msg) co_return unexpected(std::move(msg).error());
  if (auto* w = std::get_if<relay::Waiting>(&*msg)) co_return w->value;
  // relay::RelayError is the message the relay sent; the unqualified RelayError is this client's
  // own error, which takes over its code.
  if (auto* e = std::get_if<relay::RelayError>(&*msg)) co_return unexpected(RelayError::Relay(e->code));
  co_return unexpected(RelayError::Protocol("expected WAITING"));
}

// WAITING messages are skipped under one deadline for the whole wait, so repeated ones do not
// extend it. Only CONNECTED counts as success.
boost::asio::awaitable<Result<void, RelayError>> expect_message(ws::WsConnection& conn, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto msg = co_await recv_until(conn, deadline);
    if (!msg) co_return unexpected(std::move(msg).error());
    if (std::holds_alternative<relay::Waiting>(*msg)) continue;
    if (std::holds_alternative<relay::Connected>(*msg)) co_return Result<void, RelayError>{};
    if (auto* e = std::get_if<relay::RelayError>(&*msg)) co_return unexpected(RelayError::Relay(e->code));
    co_return unexpected(RelayError::Protocol("unexpected relay message"));
  }
}

}  // namespace vantor::relay_client::connect

namespace vantor::relay_client {

// connect handles timeouts and HTTP statuses before calling this; here they would become
// Unreachable like any other kind except tls.
RelayError RelayError::from_ws(const transport::ws::WsError& e) {
  using K = transport::ws::WsError::Kind;
  if (e.kind == K::tls) return Tls();
  return Unreachable(e.display());
}

}  // namespace vantor::relay_client
