#include "transport/ws_connection.hpp"
#include "transport/tls_name.hpp"
#include "transport/ws_connection_ops.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "rt/channel.hpp"
#include "rt/oneshot.hpp"

namespace vantor::transport::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;
using ops::PlainWs;
using ops::SecureWs;
using ops::use_tuple;

// Items read ahead of the consumer; with 64 KiB messages this bounds the buffering.
// Ping and pong items that find the queue full are dropped: they only tell of activity.
constexpr std::size_t READ_AHEAD_ITEMS = 8;

// Unsent bytes the kernel takes on a relay connection; the floor of what it carries soon.
constexpr std::size_t NOTSENT_LOWAT = 131072;
constexpr std::size_t SOON_FLOOR = 16384;
// How long our own Close waits for the peer's answer before the socket is dropped.
constexpr auto CLOSE_WAIT = std::chrono::seconds(10);

WsError make_error(WsError::Kind k, std::string text) {
  WsError e;
  e.kind = k;
  e.text = std::move(text);
  return e;
}

bool is_tls_error(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() && ec != asio::ssl::error::stream_truncated;
}

// Maps a failure of an operation on an open connection.
WsError classify(const error_code& ec, bool open) {
  if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
      (ec == asio::error::operation_aborted && !open)) {
    return make_error(WsError::Kind::closed, "the connection is closed");
  }
  if (ec == beast::error::timeout) return make_error(WsError::Kind::timeout, "timed out");
  if (is_tls_error(ec)) return make_error(WsError::Kind::tls, ec.message());
  if (ec.category() == asio::error::get_system_category()) {
    WsError e = make_error(WsError::Kind::io, ec.message());
    e.io = IoError::from_errno(ec.value());
    return e;
  }
  return make_error(WsError::Kind::other, ec.message());
}

// Runs `op` on the connection's strand and waits for its result on the caller's own
// executor. The caller's cancellation ends only its wait (answered `cancelled`); the
// operation finishes on the strand, bounded by its own deadline. (Awaiting co_spawn
// across executors is avoided: Asio 1.81 may deliver such a cancellation after the
// operation has completed.)
template <class T>
asio::awaitable<Result<T, WsError>> run_on(asio::any_io_executor strand, asio::awaitable<Result<T, WsError>> op) {
  auto [reply, answer] = rt::oneshot<Result<T, WsError>>(co_await asio::this_coro::executor);
  auto shared_reply = std::make_shared<rt::Reply<Result<T, WsError>>>(std::move(reply));
  asio::co_spawn(strand, std::move(op), [shared_reply](std::exception_ptr ep, Result<T, WsError> r) {
    if (ep) r = unexpected(make_error(WsError::Kind::other, "the operation failed"));
    (void)shared_reply->send(std::move(r));  // false: the caller stopped waiting
  });
  auto got = co_await answer.get();
  if (!got) co_return unexpected(make_error(WsError::Kind::cancelled, "cancelled"));
  co_return std::move(*got);
}

}  // namespace

std::string WsError::display() const {
  if (kind == Kind::io) return io.text();
  if (kind == Kind::http_status) return "HTTP status " + std::to_string(status);
  return text;
}

struct WsConnection::Impl : std::enable_shared_from_this<Impl> {
  using Item = Result<WsItem, WsError>;
  explicit Impl(asio::any_io_executor ex)
      : strand(std::move(ex)), items(rt::Inbox<Item>::bounded(strand, READ_AHEAD_ITEMS)) {}

  asio::any_io_executor strand;
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<SecureWs> secure;
  // Filled by the reader on the strand; taken by the consumer on its own executor.
  std::shared_ptr<rt::Inbox<Item>> items;
  std::atomic<bool> reader_started{false};
  std::atomic<bool> peer_close{false};
  std::atomic<std::size_t> soon{SOON_FLOOR};

  template <class F>
  decltype(auto) with_ws(F&& f) {
    if (plain) return f(*plain);
    return f(*secure);
  }
  bool is_open() {
    return with_ws([](auto& ws) { return ws.is_open(); });
  }

  // What the TCP connection carries in about 100 ms: its window over its round trip.
  void measure_soon() {
    const int fd = with_ws([](auto& ws) { return beast::get_lowest_layer(ws).socket().native_handle(); });
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 || ti.tcpi_rtt == 0) return;
    const double rate = static_cast<double>(ti.tcpi_snd_cwnd) * ti.tcpi_snd_mss / (ti.tcpi_rtt / 1e6);
    const double bytes = rate * 0.1;
    soon.store(bytes >= 1e12 ? SIZE_MAX : std::max(static_cast<std::size_t>(bytes), SOON_FLOOR),
               std::memory_order_relaxed);
  }

  void on_control(websocket::frame_type kind) {
    if (kind == websocket::frame_type::close) {
      peer_close = true;
      return;
    }
    WsItem item;
    item.kind = kind == websocket::frame_type::ping ? ItemKind::ping : ItemKind::pong;
    Item wrapped(std::move(item));
    (void)items->try_send(std::move(wrapped));  // a full queue already tells of activity
  }

  void teardown() {
    error_code ignored;
    with_ws([&](auto& ws) { beast::get_lowest_layer(ws).socket().close(ignored); });
  }

  void install_control_callback() {
    // The callback lives inside the stream, which this object owns.
    with_ws([this](auto& ws) {
      ws.control_callback([this](websocket::frame_type kind, beast::string_view) { on_control(kind); });
    });
  }

  static asio::awaitable<void> reader(std::shared_ptr<Impl> self) {
    for (;;) {
      beast::flat_buffer buf;
      auto [ec, n] = co_await self->with_ws([&](auto& ws) { return ops::read_message(ws, buf); });
      if (!ec) {
        WsItem item;
        item.kind = self->with_ws([](auto& ws) { return ws.got_text(); }) ? ItemKind::text : ItemKind::binary;
        auto data = buf.cdata();
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        item.data.assign(p, p + data.size());
        secure_zero(buf.data().data(), buf.size());
        if (!co_await self->items->send(Item(std::move(item)))) break;  // the owner let go
        continue;
      }
      Item last;
      if (ec == websocket::error::closed) {
        WsItem item;
        item.kind = ItemKind::close;
        auto reason = self->with_ws([](auto& ws) { return ws.reason(); });
        if (reason.code != websocket::close_code::none) item.close_code = static_cast<std::uint16_t>(reason.code);
        last = std::move(item);
      } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                 (ec == asio::error::operation_aborted && !self->is_open())) {
        last = WsItem{};
      } else {
        last = unexpected(classify(ec, self->is_open()));
      }
      (void)co_await self->items->send(std::move(last));
      break;
    }
    self->items->close();  // the consumer takes what is queued, then sees the end
  }

  void start_reader() {
    if (reader_started.exchange(true)) return;
    asio::co_spawn(strand, reader(shared_from_this()), asio::detached);
  }

  // Tears the connection down when `deadline` passes before the guard is disarmed.
  struct Guard {
    std::shared_ptr<bool> fired = std::make_shared<bool>(false);
    std::optional<asio::steady_timer> timer;
    Guard(const std::shared_ptr<Impl>& self, std::optional<Clock::time_point> deadline) {
      if (!deadline) return;
      timer.emplace(self->strand, *deadline);
      timer->async_wait([self, fired = fired](error_code ec) {
        if (ec) return;
        *fired = true;
        self->teardown();
      });
    }
    ~Guard() {
      if (timer) timer->cancel();
    }
  };

  static asio::awaitable<Result<void, WsError>> send(std::shared_ptr<Impl> self, Bytes message, bool text,
                                                     std::optional<Clock::time_point> deadline) {
    Guard guard(self, deadline);
    auto [ec, n] = co_await self->with_ws([&](auto& ws) {
      ws.text(text);
      return ops::write_message(ws, asio::buffer(message));
    });
    wipe(message);
    if (*guard.fired) co_return unexpected(make_error(WsError::Kind::timeout, "timed out"));
    if (ec) co_return unexpected(classify(ec, self->is_open()));
    self->measure_soon();
    co_return Result<void, WsError>{};
  }

  static asio::awaitable<Result<void, WsError>> ping(std::shared_ptr<Impl> self,
                                                     std::optional<Clock::time_point> deadline) {
    Guard guard(self, deadline);
    auto [ec] = co_await self->with_ws([](auto& ws) { return ops::ping(ws); });
    if (*guard.fired) co_return unexpected(make_error(WsError::Kind::timeout, "timed out"));
    if (ec) co_return unexpected(classify(ec, self->is_open()));
    co_return Result<void, WsError>{};
  }

  static asio::awaitable<Result<void, WsError>> close(std::shared_ptr<Impl> self, std::optional<std::uint16_t> code) {
    Guard guard(self, Clock::now() + CLOSE_WAIT);
    websocket::close_reason reason(code ? static_cast<websocket::close_code>(*code) : websocket::close_code::none);
    auto [ec] = co_await self->with_ws([&](auto& ws) { return ops::close(ws, reason); });
    // Our Close went out; a peer that never answers is not our failure.
    if (*guard.fired) co_return Result<void, WsError>{};
    if (ec) {
      auto e = classify(ec, self->is_open());
      if (e.kind != WsError::Kind::closed) co_return unexpected(std::move(e));
    }
    co_return Result<void, WsError>{};
  }
};

WsConnection::WsConnection() = default;
WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::WsConnection(WsConnection&&) noexcept = default;
WsConnection& WsConnection::operator=(WsConnection&& o) noexcept {
  if (this != &o) {
    WsConnection old(std::move(*this));
    impl_ = std::move(o.impl_);
  }
  return *this;
}

WsConnection::~WsConnection() {
  if (!impl_) return;
  auto strand = impl_->strand;
  impl_->items->shut();
  asio::dispatch(strand, [impl = std::move(impl_)] { impl->teardown(); });
}

asio::awaitable<Result<WsItem, WsError>> WsConnection::next_item(std::optional<Clock::time_point> deadline) {
  if (!impl_) co_return WsItem{};
  if (!impl_->reader_started) asio::dispatch(impl_->strand, [impl = impl_] { impl->start_reader(); });
  auto items = impl_->items;
  auto got = co_await rt::receive_until(*items, deadline.value_or(Clock::time_point::max()));
  if (!got) co_return WsItem{};  // the reader has ended and everything queued was taken
  if (!*got) {
    if (deadline && Clock::now() >= *deadline) co_return unexpected(make_error(WsError::Kind::timeout, "timed out"));
    co_return unexpected(make_error(WsError::Kind::cancelled, "cancelled"));
  }
  co_return std::move(**got);
}

asio::awaitable<Result<void, WsError>> WsConnection::send_binary(ByteView message,
                                                                 std::optional<Clock::time_point> deadline) {
  if (!impl_) co_return unexpected(make_error(WsError::Kind::closed, "the connection is closed"));
  Bytes copy(message.begin(), message.end());
  co_return co_await run_on(impl_->strand, Impl::send(impl_, std::move(copy), false, deadline));
}

asio::awaitable<Result<void, WsError>> WsConnection::send_binary(Bytes message,
                                                                 std::optional<Clock::time_point> deadline) {
  if (!impl_) {
    wipe(message);
    co_return unexpected(make_error(WsError::Kind::closed, "the connection is closed"));
  }
  co_return co_await run_on(impl_->strand, Impl::send(impl_, std::move(message), false, deadline));
}

asio::awaitable<Result<void, WsError>> WsConnection::send_text(std::string_view message,
                                                               std::optional<Clock::time_point> deadline) {
  if (!impl_) co_return unexpected(make_error(WsError::Kind::closed, "the connection is closed"));
  Bytes copy(message.begin(), message.end());
  co_return co_await run_on(impl_->strand, Impl::send(impl_, std::move(copy), true, deadline));
}

asio::awaitable<Result<void, WsError>> WsConnection::send_ping(std::optional<Clock::time_point> deadline) {
  if (!impl_) co_return unexpected(make_error(WsError::Kind::closed, "the connection is closed"));
  co_return co_await run_on(impl_->strand, Impl::ping(impl_, deadline));
}

asio::awaitable<Result<void, WsError>> WsConnection::close(std::optional<std::uint16_t> code) {
  if (!impl_) co_return Result<void, WsError>{};
  co_return co_await run_on(impl_->strand, Impl::close(impl_, code));
}

bool WsConnection::peer_closed() const { return impl_ && impl_->peer_close; }

std::size_t WsConnection::soon_bytes() const {
  return impl_ ? impl_->soon.load(std::memory_order_relaxed) : SIZE_MAX;
}

namespace {

struct Opening {
  std::optional<std::shared_ptr<std::vector<std::pair<std::string, std::string>>>> headers;
  ~Opening() {
    if (!headers) return;
    for (auto& [k, v] : **headers) {
      wipe(k);
      wipe(v);
    }
  }
};

// Connects to the first address that answers; the error of the last attempt otherwise.
asio::awaitable<Result<beast::tcp_stream, WsError>> connect_tcp(asio::any_io_executor strand,
                                                                 const ClientOptions& opts) {
  constexpr std::string_view NO_ADDRESS_TEXT = "could not resolve to any address";
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto literal = asio::ip::make_address(opts.host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, opts.port);
  } else {
    // The resolver cannot be cancelled through a slot; cancel() completes it at once.
    // The timer's handler shares it: a completion already queued when this frame ends
    // still runs.
    auto resolver = std::make_shared<tcp::resolver>(strand);
    asio::steady_timer limit(strand, opts.deadline);
    auto timed_out = std::make_shared<bool>(false);
    limit.async_wait([resolver, timed_out](error_code e) {
      if (e) return;
      *timed_out = true;
      resolver->cancel();
    });
    auto [rec, results] = co_await resolver->async_resolve(opts.host, std::to_string(opts.port), use_tuple);
    limit.cancel();
    if (*timed_out) co_return unexpected(make_error(WsError::Kind::timeout, "timed out"));
    if (rec) co_return unexpected(make_error(WsError::Kind::other, std::string(NO_ADDRESS_TEXT)));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (endpoints.empty()) co_return unexpected(make_error(WsError::Kind::other, std::string(NO_ADDRESS_TEXT)));
  beast::tcp_stream stream(strand);
  if (opts.deadline != Clock::time_point::max()) stream.expires_at(opts.deadline);
  auto [cec, ep] = co_await stream.async_connect(endpoints, use_tuple);
  if (cec) co_return unexpected(classify(cec, true));
  stream.socket().set_option(tcp::no_delay(true), ec);
  if (ec) co_return unexpected(classify(ec, true));
  // The kernel holds little unsent: what waits to be written waits in the session,
  // where later control frames can still go first, not in a socket buffer of megabytes.
  const int lowat = static_cast<int>(NOTSENT_LOWAT);
  ::setsockopt(stream.socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  co_return std::move(stream);
}

// Boost 1.81's secure WebSocket generator hands out each block of its stream sixteen
// times over (its block counter only moves every sixteenth block), so keys made in a
// row on one thread repeat. The key always comes from it: drawing past one such run
// first gives each key a block no earlier key on this thread used.
void skip_used_key_blocks() {
  auto next = websocket::detail::make_prng(true);
  for (int i = 0; i < 16 * 16 + 1; ++i) (void)next();
}

template <class Ws>
asio::awaitable<Result<Opened, WsError>> upgrade(std::unique_ptr<Ws> ws, const ClientOptions& opts,
                                                 std::shared_ptr<std::vector<std::pair<std::string, std::string>>> headers,
                                                 asio::any_io_executor strand) {
  ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : *headers) req.set(k, v);
  }));
  ws->read_message_max(opts.max_message);
  // Masks from the fast generator, which does not repeat like the secure one; they only
  // keep a page's script from choosing the bytes on the wire, and ours are sealed.
  ws->secure_prng(false);
  websocket::response_type res;
  skip_used_key_blocks();  // the upgrade below makes its key on this thread, before it waits
  auto [ec] = co_await ops::upgrade(*ws, res, opts.host_header, opts.target);
  // The decorator holds the headers (a token among them); it is not needed again.
  ws->set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  if (ec == websocket::error::upgrade_declined) {
    WsError e = make_error(WsError::Kind::http_status, {});
    e.status = static_cast<std::uint16_t>(res.result_int());
    co_return unexpected(std::move(e));
  }
  if (ec) co_return unexpected(classify(ec, true));
  beast::get_lowest_layer(*ws).expires_never();
  ws->binary(true);
  Opened out;
  if (auto it = res.find(beast::http::field::sec_websocket_protocol); it != res.end()) {
    out.protocol = std::string(it->value());
  }
  auto impl = std::make_shared<WsConnection::Impl>(strand);
  if constexpr (std::is_same_v<Ws, PlainWs>) {
    impl->plain = std::move(ws);
  } else {
    impl->secure = std::move(ws);
  }
  impl->install_control_callback();
  out.connection = WsConnection(std::move(impl));
  co_return out;
}

asio::awaitable<Result<Opened, WsError>> do_open(asio::any_io_executor strand, ClientOptions opts) {
  Opening guard;
  auto headers = std::make_shared<std::vector<std::pair<std::string, std::string>>>(std::move(opts.headers));
  guard.headers = headers;
  auto tcp_result = co_await connect_tcp(strand, opts);
  if (!tcp_result) co_return unexpected(std::move(tcp_result).error());
  if (!opts.tls) {
    auto ws = std::make_unique<PlainWs>(std::move(*tcp_result));
    co_return co_await upgrade(std::move(ws), opts, headers, strand);
  }
  auto ws = std::make_unique<SecureWs>(std::move(*tcp_result), *opts.tls);
  if (!transport::prepare_tls_client(ws->next_layer().native_handle(), opts.host)) {
    co_return unexpected(make_error(WsError::Kind::tls, "not a valid TLS server name"));
  }
  auto [ec] = co_await ops::tls_handshake(*ws);
  if (ec) co_return unexpected(classify(ec, true));
  co_return co_await upgrade(std::move(ws), opts, headers, strand);
}

asio::awaitable<Result<Opened, WsError>> do_open_on(asio::any_io_executor strand, int fd, ClientOptions opts) {
  Opening guard;
  auto headers = std::make_shared<std::vector<std::pair<std::string, std::string>>>(std::move(opts.headers));
  guard.headers = headers;
  // The socket only reads, writes, shuts down and closes the descriptor, which any
  // connected stream socket allows, whatever its family.
  tcp::socket socket(strand);
  error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return unexpected(classify(ec, true));
  }
  auto ws = std::make_unique<PlainWs>(beast::tcp_stream(std::move(socket)));
  if (opts.deadline != Clock::time_point::max()) beast::get_lowest_layer(*ws).expires_at(opts.deadline);
  co_return co_await upgrade(std::move(ws), opts, headers, strand);
}

}  // namespace

asio::awaitable<Result<Opened, WsError>> open_client(asio::any_io_executor ex, ClientOptions opts) {
  auto strand = asio::make_strand(ex);
  co_return co_await run_on<Opened>(strand, do_open(strand, std::move(opts)));
}

asio::awaitable<Result<Opened, WsError>> open_client_on(asio::any_io_executor ex, int connected_fd,
                                                        ClientOptions opts) {
  auto strand = asio::make_strand(ex);
  co_return co_await run_on<Opened>(strand, do_open_on(strand, connected_fd, std::move(opts)));
}

}  // namespace vantor::transport::ws
