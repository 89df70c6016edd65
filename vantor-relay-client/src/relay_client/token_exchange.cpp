// The network half of the token service client: one TLS connection, one request, one
// response read under the head and body limits.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "relay_client/token_api.hpp"
#include "rt/on_strand.hpp"
#include "transport/tls_name.hpp"

namespace vantor::relay_client::token_api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using TlsStream = asio::ssl::stream<tcp::socket>;


// Zeroes the read buffers when the exchange ends, however it ends.
struct WipeBytes {
  Bytes& b;
  ~WipeBytes() { wipe(b); }
};
struct WipeChunk {
  std::array<std::uint8_t, READ_CHUNK>& b;
  ~WipeChunk() { secure_zero(b.data(), b.size()); }
};

Response incomplete(std::uint16_t status, bool cbor) { return Response{status, cbor, false, {}}; }

asio::awaitable<ExchangeResult> run(RelayTls tls, CanonicalRelayUrl url, std::optional<SecretBytes> token,
                                    Clock::duration limit) {
  SecretBytes req = request(url, token ? std::optional<ByteView>(token->reveal()) : std::nullopt);
  token.reset();
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + limit;

  // Past the deadline everything in flight is aborted by closing what it runs on. The
  // timer's handler shares ownership of what it closes: a completion already queued
  // when this frame ends still runs. It runs on the same strand as this coroutine.
  struct Io {
    Io(const asio::any_io_executor& ex, std::shared_ptr<asio::ssl::context> c)
        : ctx(std::move(c)), resolver(ex), stream(ex, *ctx) {}
    std::shared_ptr<asio::ssl::context> ctx;  // outlives the stream made from it
    tcp::resolver resolver;
    TlsStream stream;
    bool timed_out = false;
  };
  tls::ensure_builtin_roots(tls);
  auto io = std::make_shared<Io>(ex, tls.config);
  auto& resolver = io->resolver;
  auto& stream = io->stream;
  const bool& timed_out = io->timed_out;
  asio::steady_timer limit_timer(ex, deadline);
  limit_timer.async_wait([io](error_code ec) {
    if (ec) return;
    io->timed_out = true;
    io->resolver.cancel();
    error_code ignored;
    io->stream.lowest_layer().close(ignored);
  });
  struct CancelTimer {
    asio::steady_timer& t;
    ~CancelTimer() { t.cancel(); }
  } cancel_timer{limit_timer};

  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto literal = asio::ip::make_address(url.host, ec);
  const bool is_ip = !ec;
  if (is_ip) {
    endpoints.emplace_back(literal, url.port);
  } else {
    auto [rec, results] = co_await resolver.async_resolve(url.host, std::to_string(url.port), use_tuple);
    if (timed_out || rec) co_return Failure{false};
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (endpoints.empty()) co_return Failure{false};  // "could not resolve to any address"
  auto [cec, ep] = co_await asio::async_connect(stream.lowest_layer(), endpoints, use_tuple);
  if (timed_out || cec) co_return Failure{false};

  if (!transport::prepare_tls_client(stream.native_handle(), url.host)) co_return Failure{false};
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (timed_out) co_return Failure{false};
  if (hec) {
    const bool tls_layer = hec.category() == asio::error::get_ssl_category() &&
                           hec != asio::ssl::error::stream_truncated;
    co_return Failure{tls_layer};
  }

  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(req.reveal().data(), req.size()), use_tuple);
  if (timed_out || wec) co_return Failure{false};

  std::array<std::uint8_t, READ_CHUNK> chunk{};
  WipeChunk wipe_chunk{chunk};
  Bytes head_buf;
  WipeBytes wipe_head{head_buf};

  // The head.
  std::size_t head_end = 0;
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
    if (timed_out) co_return Failure{false};
    head_buf.insert(head_buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    std::string_view text(reinterpret_cast<const char*>(head_buf.data()), head_buf.size());
    if (auto pos = text.find("\r\n\r\n"); pos != std::string_view::npos) {
      head_end = pos;
      break;
    }
    if (head_buf.size() > MAX_RESPONSE_HEAD) co_return incomplete(0, false);
    if (rec) co_return Failure{false};
  }
  auto head = read_response(std::string_view(reinterpret_cast<const char*>(head_buf.data()), head_end));
  if (!head) co_return incomplete(0, false);
  if (head->transfer_encoding || (head->content_length && *head->content_length > MAX_RESPONSE_BODY)) {
    co_return incomplete(head->status, head->cbor);
  }

  // The body.
  Bytes body(head_buf.begin() + static_cast<std::ptrdiff_t>(head_end + 4), head_buf.end());
  WipeBytes wipe_body{body};
  for (bool first = true;; first = false) {
    if (!first) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
      if (timed_out) co_return Failure{false};
      body.insert(body.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      if (rec) {
        // Without a length only a clean end (the relay's close_notify) ends the body:
        // a connection that fails or is cut may have lost the rest of it.
        if (!head->content_length && rec == asio::error::eof) {
          co_return Response{head->status, head->cbor, true, Bytes(body.begin(), body.end())};
        }
        co_return incomplete(head->status, head->cbor);
      }
    }
    if (body.size() > MAX_RESPONSE_BODY) co_return incomplete(head->status, head->cbor);
    if (head->content_length && body.size() >= *head->content_length) {
      const auto n = static_cast<std::ptrdiff_t>(*head->content_length);
      co_return Response{head->status, head->cbor, true, Bytes(body.begin(), body.begin() + n)};
    }
  }
}

}  // namespace

// The exchange and its deadline's handler share a strand of their own, whatever
// executor the caller is on; the deadline ends it, the caller's cancellation does not.
boost::asio::awaitable<ExchangeResult> exchange(RelayTls tls, CanonicalRelayUrl url, std::optional<SecretBytes> token,
                                                Clock::duration deadline) {
  co_return co_await rt::on_strand(run(std::move(tls), std::move(url), std::move(token), deadline));
}

boost::asio::awaitable<IssueOutcome> issue(RelayTls tls, CanonicalRelayUrl url, Clock::duration deadline) {
  co_return issue_result(co_await exchange(std::move(tls), std::move(url), std::nullopt, deadline));
}

boost::asio::awaitable<RenewOutcome> renew(RelayTls tls, CanonicalRelayUrl url, SecretBytes token,
                                           Clock::duration deadline) {
  co_return renew_result(co_await exchange(std::move(tls), std::move(url), std::move(token), deadline));
}

}  // namespace vantor::relay_client::token_api
