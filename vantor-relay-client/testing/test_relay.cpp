/*
 * Runs a small relay server on one io_context thread while the test drives it from its own thread.
 * accept_loop starts a task per connection; serve reads the first HTTP request, records it, and
 * leads to a WebSocket connection, the token service or a 404. A WebSocket becomes a ConnImpl,
 * handed either to the test's script or to run_relay, which splits control from data connections.
 * The lookup tables hold connections weakly, so a connection lives only as long as its own tasks.
 * What the test thread reads or replaces is guarded by the mutex; connections themselves are
 * touched on the relay's thread, which is why the control helpers post their work there.
 */
#include "test_relay.hpp"

#include <openssl/rand.h>

#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "protocol/cbor.hpp"
#include "transport/ws_connection_ops.hpp"
#include "util/encoding.hpp"

namespace vantor::test_relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace relay = protocol::relay;
namespace cbor = protocol::cbor;
using tcp = asio::ip::tcp;
using beast::error_code;
// Errors come back as the first tuple element instead of being thrown, so a lost connection ends a
// coroutine through an ordinary co_return.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view CONTROL_PROTOCOL = "vantor-relay-control.v1";

using Key32 = std::array<std::uint8_t, 32>;
using Id16 = std::array<std::uint8_t, 16>;

// An array has an ordering, which lets the token serve as a std::map key.
Key32 key_of(const relay::Token& t) {
  Key32 k{};
  std::copy(t.reveal().begin(), t.reveal().end(), k.begin());
  return k;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The inner cast matters: tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Bytes encode(const relay::RelayMessage& m) { return relay::encode_message(m); }

relay::RelayMessage relay_error(relay::RelayErrorCode code) {
  relay::RelayError e;
  e.code = code;
  return e;
}

}  // namespace

// Relay bookkeeping on a connection; everything here runs on the relay's thread.
class ConnBase : public Conn {
 public:
  // Weak on both sides, so two joined connections do not keep each other alive. It is empty until
  // run_data joins the pair.
  std::weak_ptr<ConnBase> partner;
  std::vector<Key32> tokens;  // a control connection's registered tokens
  // Counts each decoded TOKEN_SET, including those then refused.
  std::size_t token_sets = 0;
};

struct TestRelay::Impl {
  Options opts;
  TestCa ca;
  asio::ssl::context server_tls{asio::ssl::context::tls_server};
  std::uint16_t port = 0;
  std::thread thread;

  // Guards the fields from upgrade_policy to issued_tokens. Hold it only for short copies and
  // updates, not across a co_await or a call into the test's callbacks, which may themselves ask
  // TestRelay for its records.
  mutable std::mutex m;
  std::function<UpgradeAnswer(const UpgradeRequest&)> upgrade_policy;
  Script script;
  std::function<HttpAnswer(const HttpRequest&)> token_service;
  std::vector<UpgradeRequest> upgrades;
  std::vector<std::string> upgrade_keys;
  std::vector<HttpRequest> token_requests;
  std::vector<std::pair<Clock::time_point, std::vector<Bytes>>> token_sets;
  std::vector<relay::Decline> declines;
  std::size_t control_count = 0;
  // Weak, so that a connection which has ended reads as expired and the control helpers can report
  // false.
  std::weak_ptr<ConnBase> newest_control;
  std::vector<Bytes> issued_tokens;

  // Relay state: only the relay's thread touches it.
  std::map<Key32, std::weak_ptr<ConnBase>> listeners;
  // The dialer waiting under each connection id; DECLINE or ACCEPT removes the entry.
  std::map<Id16, std::weak_ptr<ConnBase>> pending_dials;
  // The inviter registered under each rendezvous id; the first JOIN_SLOT removes the entry.
  std::map<Key32, std::weak_ptr<ConnBase>> slots;

  std::unique_ptr<tcp::acceptor> acceptor;
  asio::io_context ioc;  // declared last: destroyed first, with the tasks it still holds

  // The thread must be joined before members go away, because its handlers use them. The acceptor
  // is released by hand since it depends on ioc, yet is declared before it and would otherwise
  // outlive it.
  ~Impl() {
    ioc.stop();
    if (thread.joinable()) thread.join();
    acceptor.reset();
  }

  // Compares the whole Authorization value, so the scheme's case matters too. If the client offers
  // no subprotocol, the answer names none and no such header is sent.
  UpgradeAnswer default_upgrade(const UpgradeRequest& req) const {
    if (opts.required_token) {
      auto want = "Bearer " + base64url_encode(*opts.required_token);
      if (!req.authorization || *req.authorization != want) return {UpgradeAnswer::Kind::status, 401, {}};
    }
    UpgradeAnswer a;
    if (!req.protocols.empty()) a.protocol = req.protocols.front();
    return a;
  }

  // POST issues 32 random bytes under key 1 and remembers them. Any other method must present one
  // of the issued tokens as a bearer token, else it gets 401; its answer carries key 2 only, with
  // a number 3600 higher than the POST answer's.
  HttpAnswer default_token_service(const HttpRequest& req) {
    auto answer_map = [](cbor::Map m) {
      return cbor::to_bytes(cbor::Value::from_map(std::move(m)));
    };
    if (req.method == "POST") {
      Bytes token(32);
      RAND_bytes(token.data(), 32);
      {
        std::lock_guard lock(m);
        issued_tokens.push_back(token);
      }
      cbor::Map body;
      body.push_back({1, cbor::Value::from_bytes(token)});
      body.push_back({2, cbor::Value::from_u64(1700000000)});
      return HttpAnswer::with_body(201, "application/cbor", answer_map(std::move(body)));
    }
    auto auth = req.header("authorization");
    bool known = false;
    {
      std::lock_guard lock(m);
      for (const auto& t : issued_tokens) known = known || (auth && *auth == "Bearer " + base64url_encode(t));
    }
    if (!known) return HttpAnswer::with_body(401, "text/plain", as_bytes("unknown token"));
    cbor::Map body;
    body.push_back({2, cbor::Value::from_u64(1700003600)});
    return HttpAnswer::with_body(200, "application/cbor", answer_map(std::move(body)));
  }

  asio::awaitable<void> run_relay(std::shared_ptr<ConnBase> conn);
  asio::awaitable<void> run_control(std::shared_ptr<ConnBase> conn);
  asio::awaitable<void> run_data(std::shared_ptr<ConnBase> conn);
  template <class Stream>
  asio::awaitable<void> serve(Stream stream);
  asio::awaitable<void> accept_loop();
};

namespace {

// One server-side connection over a plain or TLS stream. Beast allows a single write operation at
// a time, so sends only append to out_, and one writer coroutine drains it in order while the
// relay or script does the reading.
template <class Ws>
class ConnImpl final : public ConnBase, public std::enable_shared_from_this<ConnImpl<Ws>> {
 public:
  // wake_ takes its executor from ws_, so ws_ must stay declared before it.
  explicit ConnImpl(std::unique_ptr<Ws> ws) : ws_(std::move(ws)), wake_(ws_->get_executor()) {}

  void start_writer() {
    // The writer holds a shared_ptr to this object, so it must already be owned by one; the call
    // cannot move into the constructor.
    asio::co_spawn(ws_->get_executor(), writer(this->shared_from_this()), asio::detached);
  }

  void send_binary(Bytes data) override { queue({Out::binary, std::move(data), {}}); }
  void send_text(std::string text) override { queue({Out::text, Bytes(text.begin(), text.end()), {}}); }
  void send_ping() override { queue({Out::ping, {}, {}}); }
  void close(std::optional<std::uint16_t> code) override { queue({Out::close, {}, code}); }
  // Closes the socket beneath the WebSocket and TLS layers, so neither a Close frame nor a TLS
  // close_notify is sent, and messages still queued are not waited for.
  void drop() override {
    error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  asio::awaitable<std::optional<Message>> receive() override {
    beast::flat_buffer buf;
    // The transport's own instances of the WebSocket operations, built once there.
    auto [ec, n] = co_await transport::ws::ops::read_message(*ws_, buf);
    // Any read error ends the conversation, including the peer's Close and a message above the
    // limit set in serve.
    if (ec) co_return std::nullopt;
    Message msg;
    msg.text = ws_->got_text();
    // A flat_buffer is one contiguous region, so a pointer and a size cover the whole message.
    auto d = buf.cdata();
    const auto* p = static_cast<const std::uint8_t*>(d.data());
    msg.data.assign(p, p + d.size());
    co_return msg;
  }

  // Reads below the WebSocket layer, though still above TLS, so Beast never sees the frames and
  // cannot answer them. Bytes collect in pending because one read may hold part of a frame or
  // several.
  asio::awaitable<void> read_silently(std::function<void(std::uint8_t)> on_frame) override {
    Bytes pending;
    std::array<std::uint8_t, 4096> chunk{};
    for (;;) {
      auto [ec, n] = co_await ws_->next_layer().async_read_some(asio::buffer(chunk), use_tuple);
      if (ec) co_return;
      pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      // Client frames: 2-byte head, extended length, 4-byte mask, payload.
      for (;;) {
        if (pending.size() < 2) break;
        // The low seven bits are the length or a marker for a longer one. A masked frame with 5
        // payload bytes has 0x85 here: len is 5, head becomes 2 + 4 = 6, and 11 bytes are
        // consumed.
        std::size_t len = pending[1] & 0x7f, head = 2;
        if (len == 126) {
          if (pending.size() < 4) break;
          // The extended length is big-endian: bytes 0x01 0x00 give 256. With the mask, head is
          // then 8 and the frame takes 264 bytes.
          len = (std::size_t{pending[2]} << 8) | pending[3];
          head = 4;
        } else if (len == 127) {
          if (pending.size() < 10) break;
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | pending[static_cast<std::size_t>(i)];
          head = 10;
        }
        if (pending[1] & 0x80) head += 4;
        // An incomplete frame stays in pending until the next read adds to it.
        if (pending.size() < head + len) break;
        // The low four bits are the opcode: a first byte of 0x89 reports 9, a ping.
        on_frame(pending[0] & 0x0f);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(head + len));
      }
    }
  }

  asio::awaitable<void> sleep(Clock::duration d) override {
    asio::steady_timer t(ws_->get_executor(), d);
    co_await t.async_wait(use_tuple);
  }

 private:
  struct Out {
    enum Kind { binary, text, ping, close } kind;
    Bytes data;
    std::optional<std::uint16_t> code;
  };

  // Cancelling ends the writer's wait if it is idle. If it is in the middle of a write, the cancel
  // has no effect and the writer finds the new entry when it next checks the queue. Both rely on
  // running on the relay's thread.
  void queue(Out o) {
    out_.push_back(std::move(o));
    wake_.cancel();
  }

  static asio::awaitable<void> writer(std::shared_ptr<ConnImpl> self) {
    for (;;) {
      while (self->out_.empty()) {
        // With no real deadline, the wait ends only by a cancel. Its error is expected and
        // ignored; the loop condition decides whether there is work.
        self->wake_.expires_at(asio::steady_timer::time_point::max());
        co_await self->wake_.async_wait(use_tuple);
        if (!beast::get_lowest_layer(*self->ws_).socket().is_open()) co_return;
      }
      // Moved into the coroutine's own frame, because the buffer must stay valid during the write
      // while queue may change the deque.
      Out o = std::move(self->out_.front());
      self->out_.pop_front();
      error_code ec;
      switch (o.kind) {
        case Out::binary:
        case Out::text: {
          // The text flag applies to the next message written, so it is set for each one.
          self->ws_->text(o.kind == Out::text);
          auto [e, n] = co_await transport::ws::ops::write_message(*self->ws_, asio::buffer(o.data));
          ec = e;
          break;
        }
        case Out::ping: {
          auto [e] = co_await transport::ws::ops::ping(*self->ws_);
          ec = e;
          break;
        }
        case Out::close: {
          // Code none sends a Close frame with an empty body.
          websocket::close_reason reason(o.code ? static_cast<websocket::close_code>(*o.code)
                                                : websocket::close_code::none);
          auto [e] = co_await transport::ws::ops::close(*self->ws_, reason);
          (void)e;  // the close is our last word either way
          co_return;
        }
      }
      // After a failed write the writer ends, and later sends stay in the queue.
      if (ec) co_return;
    }
  }

  std::unique_ptr<Ws> ws_;
  std::deque<Out> out_;
  asio::steady_timer wake_;
};

}  // namespace

asio::awaitable<void> TestRelay::Impl::run_relay(std::shared_ptr<ConnBase> conn) {
  // The subprotocol chosen at the upgrade decides the role. A client that offered none has an
  // empty protocol and is treated as a data connection.
  if (conn->protocol == CONTROL_PROTOCOL) {
    co_await run_control(conn);
  } else {
    co_await run_data(conn);
  }
}

asio::awaitable<void> TestRelay::Impl::run_control(std::shared_ptr<ConnBase> conn) {
  {
    // The block releases the lock before the first co_await.
    std::lock_guard lock(m);
    ++control_count;
    newest_control = conn;
  }
  for (;;) {
    auto msg = co_await conn->receive();
    if (!msg) break;
    // Text is skipped without an answer here, whereas an unjoined data connection gets bad_request
    // for it.
    if (msg->text) continue;
    auto decoded = relay::decode_message(msg->data);
    if (!decoded) {
      conn->send_binary(encode(relay_error(relay::RelayErrorCode::bad_request)));
      continue;
    }
    if (auto* set = std::get_if<relay::TokenSet>(&*decoded)) {
      std::vector<Bytes> tokens;
      for (const auto& t : set->tokens) tokens.emplace_back(t.reveal().begin(), t.reveal().end());
      {
        std::lock_guard lock(m);
        // Recorded before the limits are checked, so token_sets() also shows refused sets.
        token_sets.emplace_back(Clock::now(), tokens);
      }
      // With a limit of 2, the third message is refused. A refusal by either limit keeps the
      // connection open and its earlier tokens registered.
      if (++conn->token_sets > opts.token_sets_before_rate_limit) {
        conn->send_binary(encode(relay_error(relay::RelayErrorCode::rate_limited)));
        continue;
      }
      if (set->tokens.size() > opts.max_tokens) {
        conn->send_binary(encode(relay_error(relay::RelayErrorCode::limit_exceeded)));
        continue;
      }
      // A set replaces the connection's previous one: {A, B} followed by {B, C} leaves B and C.
      for (const auto& k : conn->tokens) listeners.erase(k);
      conn->tokens.clear();
      for (const auto& t : set->tokens) {
        conn->tokens.push_back(key_of(t));
        listeners[key_of(t)] = conn;
      }
      conn->send_binary(encode(relay::TokenSetAck{static_cast<std::uint32_t>(set->tokens.size()), 0}));
    } else if (auto* d = std::get_if<relay::Decline>(&*decoded)) {
      {
        std::lock_guard lock(m);
        declines.push_back(*d);
      }
      // An unknown id is only recorded. For a waiting dialer the Close is queued behind the
      // rejection, so the error goes out first.
      if (auto it = pending_dials.find(d->connection_id); it != pending_dials.end()) {
        if (auto dialer = it->second.lock()) {
          dialer->send_binary(encode(relay_error(relay::RelayErrorCode::rejected)));
          dialer->close(std::nullopt);
        }
        pending_dials.erase(it);
      }
    } else {
      conn->send_binary(encode(relay_error(relay::RelayErrorCode::bad_request)));
    }
  }
  // Another connection may have registered the same token since; the comparison leaves that newer
  // entry in place.
  for (const auto& k : conn->tokens) {
    if (auto it = listeners.find(k); it != listeners.end() && it->second.lock() == conn) listeners.erase(it);
  }
}

asio::awaitable<void> TestRelay::Impl::run_data(std::shared_ptr<ConnBase> conn) {
  // Links both sides and queues CONNECTED to each. The other side's run_data loop is usually
  // suspended in receive and finds its partner at its next message.
  auto join = [](const std::shared_ptr<ConnBase>& a, const std::shared_ptr<ConnBase>& b) {
    a->partner = b;
    b->partner = a;
    a->send_binary(encode(relay::Connected{}));
    b->send_binary(encode(relay::Connected{}));
  };
  for (;;) {
    auto msg = co_await conn->receive();
    // Looked up after the wait, because the join may have happened during it.
    auto partner = conn->partner.lock();
    if (!msg) {
      // 1000 is the normal closure code. The partner's Close goes out after the messages already
      // queued for it.
      if (partner) partner->close(1000);
      break;
    }
    // Once joined, messages pass on undecoded with their text or binary kind kept, so relay
    // messages are no longer interpreted.
    if (partner) {
      if (msg->text) {
        partner->send_text(std::string(msg->data.begin(), msg->data.end()));
      } else {
        partner->send_binary(std::move(msg->data));
      }
      continue;
    }
    if (msg->text) {
      conn->send_binary(encode(relay_error(relay::RelayErrorCode::bad_request)));
      continue;
    }
    auto decoded = relay::decode_message(msg->data);
    if (!decoded) {
      conn->send_binary(encode(relay_error(relay::RelayErrorCode::bad_request)));
      continue;
    }
    if (auto* dial = std::get_if<relay::Dial>(&*decoded)) {
      // A token whose listener has gone is handled like an unknown one. The dialer gets
      // no_listener and may try again on the same connection.
      auto it = listeners.find(key_of(dial->token));
      auto listener = it == listeners.end() ? nullptr : it->second.lock();
      if (!listener) {
        conn->send_binary(encode(relay_error(relay::RelayErrorCode::no_listener)));
        continue;
      }
      relay::Incoming inc;
      RAND_bytes(inc.connection_id.data(), static_cast<int>(inc.connection_id.size()));
      inc.token = dial->token;
      // Tells the listener which subprotocol the dialer's connection selected.
      inc.text = conn->protocol;
      pending_dials[inc.connection_id] = conn;
      listener->send_binary(encode(inc));
      conn->send_binary(encode(relay::Waiting{0}));
    } else if (auto* acc = std::get_if<relay::Accept>(&*decoded)) {
      auto it = pending_dials.find(acc->connection_id);
      auto dialer = it == pending_dials.end() ? nullptr : it->second.lock();
      // Removed even when the dialer has gone, so an id can be accepted once; a second ACCEPT gets
      // not_found.
      if (it != pending_dials.end()) pending_dials.erase(it);
      if (!dialer) {
        conn->send_binary(encode(relay_error(relay::RelayErrorCode::not_found)));
        continue;
      }
      join(dialer, conn);
    } else if (auto* reg = std::get_if<relay::RegisterSlot>(&*decoded)) {
      // A later registration under the same id replaces the earlier one.
      slots[key_of(reg->rendezvous_id)] = conn;
      conn->send_binary(encode(relay::Waiting{reg->ttl_secs}));
    } else if (auto* j = std::get_if<relay::JoinSlot>(&*decoded)) {
      auto it = slots.find(key_of(j->rendezvous_id));
      auto inviter = it == slots.end() ? nullptr : it->second.lock();
      // A slot serves one join, whether or not the inviter is still there.
      if (it != slots.end()) slots.erase(it);
      if (!inviter) {
        conn->send_binary(encode(relay_error(relay::RelayErrorCode::not_found)));
        continue;
      }
      join(inviter, conn);
    } else {
      conn->send_binary(encode(relay_error(relay::RelayErrorCode::bad_request)));
    }
  }
}

// Handles one connection from its first request to its end; there is no keep-alive. The stream is
// owned by this coroutine, or moves into the WebSocket, so returning releases it.
template <class Stream>
asio::awaitable<void> TestRelay::Impl::serve(Stream stream) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto [ec, n] = co_await http::async_read(stream, buf, req, use_tuple);
  if (ec) co_return;

  if (websocket::is_upgrade(req)) {
    UpgradeRequest up;
    up.target = std::string(req.target());
    if (auto it = req.find(http::field::authorization); it != req.end()) up.authorization = std::string(it->value());
    if (auto it = req.find(http::field::sec_websocket_protocol); it != req.end()) {
      up.protocol_header = std::string(it->value());
      std::string_view rest = *up.protocol_header;
      while (!rest.empty()) {
        // Splits at comma plus space only: "a, b" gives two entries, while "a,b" stays one.
        auto comma = rest.find(", ");
        up.protocols.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
      }
    }
    // Copied under the lock and called after it is released, so a callback may use TestRelay's own
    // methods, and replacing it later does not disturb this connection.
    std::function<UpgradeAnswer(const UpgradeRequest&)> policy;
    Script conn_script;
    {
      std::lock_guard lock(m);
      upgrades.push_back(up);
      if (auto it = req.find(http::field::sec_websocket_key); it != req.end()) upgrade_keys.emplace_back(it->value());
      policy = upgrade_policy;
      conn_script = script;
    }
    UpgradeAnswer answer = policy ? policy(up) : default_upgrade(up);
    if (answer.kind == UpgradeAnswer::Kind::silent) {
      // The upgrade is never answered; input is discarded until the client gives up.
      std::array<char, 256> sink{};
      for (;;) {
        auto [e, k] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        if (e) co_return;
      }
    }
    if (answer.kind == UpgradeAnswer::Kind::status) {
      http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
      res.set(http::field::connection, "close");
      res.body() = "refused";
      res.prepare_payload();
      co_await http::async_write(stream, res, use_tuple);
      co_return;
    }
    using Ws = websocket::stream<Stream>;
    auto ws = std::make_unique<Ws>(std::move(stream));
    // The decorator edits the 101 response, so it must be set before async_accept.
    ws->set_option(websocket::stream_base::decorator([p = answer.protocol](websocket::response_type& res) {
      if (p) res.set(http::field::sec_websocket_protocol, *p);
    }));
    // Messages are limited to 1048576 bytes.
    ws->read_message_max(1 << 20);
    // The request was already read from the stream, so it is passed in instead of being read
    // again.
    auto [aec] = co_await ws->async_accept(req, use_tuple);
    if (aec) co_return;
    auto conn = std::make_shared<ConnImpl<Ws>>(std::move(ws));
    conn->protocol = answer.protocol.value_or("");
    conn->start_writer();
    if (conn_script) {
      // conn_script is a local copy that lasts until the script finishes, which a coroutine lambda
      // needs because its captures live in the function object.
      co_await conn_script(conn);
    } else {
      co_await run_relay(conn);
    }
    co_return;
  }

  // The match is exact, so the same path with a query falls through to the 404.
  if (req.target() == "/relay/v1/token") {
    HttpRequest hr;
    hr.method = std::string(req.method_string());
    hr.target = std::string(req.target());
    for (const auto& f : req) hr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    hr.body = req.body();
    std::function<HttpAnswer(const HttpRequest&)> service;
    {
      std::lock_guard lock(m);
      token_requests.push_back(hr);
      service = token_service;
    }
    HttpAnswer answer = service ? service(hr) : default_token_service(hr);
    co_await asio::async_write(stream, asio::buffer(answer.bytes), use_tuple);
    switch (answer.end) {
      case HttpAnswer::End::close_notify:
        // Only TLS has a shutdown to perform; a plain stream goes straight to the socket close
        // below.
        if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) co_await stream.async_shutdown(use_tuple);
        break;
      // The TCP connection closes without close_notify, so a TLS client sees the stream cut off.
      case HttpAnswer::End::abrupt:
        break;
      // Keeps the connection open after the answer until the client ends it.
      case HttpAnswer::End::silent: {
        std::array<char, 256> sink{};
        for (;;) {
          auto [e, k] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
          if (e) break;
        }
        break;
      }
    }
    error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
    co_return;
  }

  http::response<http::string_body> res{http::status::not_found, 11};
  res.set(http::field::connection, "close");
  res.prepare_payload();
  co_await http::async_write(stream, res, use_tuple);
}

asio::awaitable<void> TestRelay::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
    if (ec) co_return;
    beast::tcp_stream tcp_stream(std::move(socket));
    if (!opts.tls) {
      asio::co_spawn(ioc, serve(std::move(tcp_stream)), asio::detached);
      continue;
    }
    // The handshake runs in the connection's own task, so a slow client does not hold up the
    // accept loop. co_spawn keeps the lambda, and thus its captures, alive while the coroutine
    // runs.
    asio::co_spawn(
        ioc,
        [this, s = std::move(tcp_stream)]() mutable -> asio::awaitable<void> {
          beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(s), server_tls);
          auto [hec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
          if (hec) co_return;
          co_await serve(std::move(tls_stream));
        },
        asio::detached);
  }
}

// Returns the first match when a header is repeated.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return std::nullopt;
}

// Content-Length is the body's byte count: the text "unknown token" gives 13.
HttpAnswer HttpAnswer::with_body(unsigned status, std::string_view content_type, ByteView body) {
  HttpAnswer a;
  a.bytes = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(content_type) +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
            std::string(as_text(body));
  return a;
}

// Port 0 lets the system choose a free port, which is then read back for url(). The socket is
// listening before the constructor returns, so clients can connect at once. accept_loop is spawned
// before the thread starts, since run() would return immediately without work.
TestRelay::TestRelay(Options opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->ca = TestCa::make(impl_->opts.ca_name);
  impl_->server_tls.use_certificate_chain(asio::buffer(impl_->ca.cert_pem));
  impl_->server_tls.use_private_key(asio::buffer(impl_->ca.key_pem), asio::ssl::context::pem);
  impl_->acceptor = std::make_unique<tcp::acceptor>(
      impl_->ioc, tcp::endpoint(asio::ip::make_address(impl_->opts.listen_address), 0));
  impl_->port = impl_->acceptor->local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  // Captures a plain pointer: a shared_ptr would keep Impl alive from its own thread, and the
  // destructor that stops the thread would not run.
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

TestRelay::~TestRelay() = default;

std::string TestRelay::url() const {
  return std::string(impl_->opts.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port);
}
std::uint16_t TestRelay::port() const { return impl_->port; }
const TestCa& TestRelay::ca() const { return impl_->ca; }

void TestRelay::set_upgrade_policy(std::function<UpgradeAnswer(const UpgradeRequest&)> policy) {
  std::lock_guard lock(impl_->m);
  impl_->upgrade_policy = std::move(policy);
}
void TestRelay::set_script(Script script) {
  std::lock_guard lock(impl_->m);
  impl_->script = std::move(script);
}
void TestRelay::set_token_service(std::function<HttpAnswer(const HttpRequest&)> service) {
  std::lock_guard lock(impl_->m);
  impl_->token_service = std::move(service);
}

// Returns a copy made under the lock, as the other record getters do, because the relay may append
// at any moment.
std::vector<UpgradeRequest> TestRelay::upgrades() const {
  std::lock_guard lock(impl_->m);
  return impl_->upgrades;
}
std::vector<std::string> TestRelay::upgrade_keys() const {
  std::lock_guard lock(impl_->m);
  return impl_->upgrade_keys;
}
std::vector<HttpRequest> TestRelay::token_requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->token_requests;
}
std::vector<std::pair<Clock::time_point, std::vector<Bytes>>> TestRelay::token_sets() const {
  std::lock_guard lock(impl_->m);
  return impl_->token_sets;
}
std::vector<relay::Decline> TestRelay::declines() const {
  std::lock_guard lock(impl_->m);
  return impl_->declines;
}
std::size_t TestRelay::control_connections() const {
  std::lock_guard lock(impl_->m);
  return impl_->control_count;
}

namespace {
// Posts the action to the relay's thread, where connections may be touched. True means it was
// posted, not that it was sent: the connection may end before the handler runs, and then nothing
// happens.
template <class F>
bool on_newest_control(TestRelay::Impl& impl, F&& f) {
  std::weak_ptr<ConnBase> w;
  {
    std::lock_guard lock(impl.m);
    w = impl.newest_control;
  }
  if (w.expired()) return false;
  asio::post(impl.ioc, [w, f = std::forward<F>(f)]() mutable {
    if (auto c = w.lock()) f(*c);
  });
  return true;
}
}  // namespace

bool TestRelay::send_control(const relay::RelayMessage& m) {
  // Encoding happens on the caller's thread; only the finished bytes cross over.
  return on_newest_control(*impl_, [bytes = encode(m)](ConnBase& c) mutable { c.send_binary(std::move(bytes)); });
}
bool TestRelay::send_control_text(std::string text) {
  return on_newest_control(*impl_, [t = std::move(text)](ConnBase& c) mutable { c.send_text(std::move(t)); });
}
bool TestRelay::close_control(std::optional<std::uint16_t> code) {
  return on_newest_control(*impl_, [code](ConnBase& c) { c.close(code); });
}

// The predicate is tested before the clock, so it runs at least once even with a zero limit. No
// lock is held during the call, so it may use the getters.
bool TestRelay::wait_until(const std::function<bool()>& pred, Clock::duration limit) const {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vantor::test_relay
