#include "transport/quic.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/quic_endpoint.hpp"
#include "transport/quic_testing.hpp"
#include "util/log.hpp"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace vantor::transport::quic {
namespace asio = boost::asio;
using detail::Conn;
using detail::EndpointCore;
using detail::now_ts;

namespace {

constexpr std::string_view LOG = "vantor_transport::quic";
constexpr auto CLOSE_WAIT = std::chrono::seconds(2);

IoError stream_closed() { return IoError::with_message(IoKind::not_connected, "stream closed"); }

// Waits for the next state change of `c` (or a wake-up after a cancellation; the
// caller checks its own flag).
asio::awaitable<void> changed(asio::steady_timer& wake) {
  co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Runs the task that make(cancelled) returns on the connection's strand and waits for
// it. The caller's cancellation reaches the task as the flag plus a wake-up posted to
// the strand, not through co_spawn: Asio 1.81 dispatches a cancellation across
// executors with a pointer into the caller's slot, which may be gone by the time it
// runs if the task completed meanwhile.
template <class T, class Make>
asio::awaitable<T> on_conn_strand(std::shared_ptr<Conn> c, Make make) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (auto slot = cs.slot(); slot.is_connected()) {
    slot.assign([c, cancelled](asio::cancellation_type) {
      cancelled->store(true);
      asio::post(c->core->strand, [c] { c->wake.cancel(); });
    });
  }
  auto task = make(cancelled);
  co_return co_await asio::co_spawn(c->core->strand, std::move(task),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// The same for tasks that wait on the endpoint's events or on a connection they make
// themselves: a cancellation wakes every waiter of the endpoint, and each re-checks.
template <class T, class Make>
asio::awaitable<T> on_core_strand(std::shared_ptr<EndpointCore> core, Make make) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (auto slot = cs.slot(); slot.is_connected()) {
    slot.assign([core, cancelled](asio::cancellation_type) {
      cancelled->store(true);
      asio::post(core->strand, [core] {
        core->events.cancel();
        for (auto& c : core->conns) c->wake.cancel();
      });
    });
  }
  auto task = make(cancelled);
  co_return co_await asio::co_spawn(core->strand, std::move(task),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Waits until pred() holds or the deadline passes. Runs on the endpoint's strand only
// (every caller is spawned there), which `||` requires.
template <class Pred>
asio::awaitable<void> wait_until(asio::steady_timer& wake, Pred pred, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, deadline);
  while (!pred() && std::chrono::steady_clock::now() < deadline) {
    co_await (wake.async_wait(asio::as_tuple(asio::use_awaitable)) ||
              limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
}

// QUIC datagrams are never fragmented. PROBE: the kernel also ignores sizes learnt from
// ICMP, so a datagram too big for the path is lost on the way (as path-MTU discovery
// expects) or refused here with EMSGSIZE when it exceeds our own interface. A refused
// option only costs that protection; the socket still works.
void set_dont_fragment(int fd, bool v6, bool dual_stack) {
  struct Option { int level, name, value; const char* text; };
  const Option v4_opts[] = {{IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE, "IP_MTU_DISCOVER"}};
  const Option v6_opts[] = {{IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE, "IPV6_MTU_DISCOVER"},
                            {IPPROTO_IPV6, IPV6_DONTFRAG, 1, "IPV6_DONTFRAG"}};
  auto apply = [fd](std::span<const Option> opts) {
    for (const auto& o : opts) {
      if (::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0)
        log::debug(LOG, "udp socket option refused", {{"option", o.text}, {"errno", errno}});
    }
  };
  if (v6) apply(v6_opts);
  if (!v6 || dual_stack) apply(v4_opts);  // a dual-stack socket carries IPv4 as mapped addresses
}

Result<std::shared_ptr<EndpointCore>, IoError> open_socket(const asio::any_io_executor& ex, const SocketAddr& bind,
                                                           bool dual_stack) {
  auto core = std::make_shared<EndpointCore>(ex);
  boost::system::error_code ec;
  core->socket.open(bind.is_v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (ec) return unexpected(IoError::from_errno(ec.value()));
  const int fd = core->socket.native_handle();
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (bind.is_v6 && dual_stack) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // failure: IPv6 peers only
  }
  set_dont_fragment(fd, bind.is_v6, dual_stack);
  raise_socket_buffers(fd);
  int one = 1;
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);  // coalesced receives where the kernel offers them
  asio::ip::udp::endpoint ep;
  std::size_t len = bind.to_native(ep.data());
  ep.resize(len);
  core->socket.bind(ep, ec);
  if (ec) {
    boost::system::error_code ignored;
    core->socket.close(ignored);
    return unexpected(IoError::from_errno(ec.value()));
  }
  core->socket.non_blocking(true, ec);
  auto bound = core->socket.local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    core->socket.close(ignored);
    return unexpected(IoError::from_errno(ec.value()));
  }
  auto local = SocketAddr::from_native(bound.data(), bound.size());
  core->local = local ? *local : bind;
  return core;
}

}  // namespace

namespace detail {
struct Access {
  static Endpoint endpoint(std::shared_ptr<EndpointCore> core) {
    Endpoint e;
    e.owner_ = std::make_shared<EndpointOwner>(std::move(core));
    return e;
  }
  static const std::shared_ptr<EndpointOwner>& owner(const Endpoint& e) { return e.owner_; }
  static QuicStream stream(std::shared_ptr<EndpointOwner> owner, std::shared_ptr<Conn> c, bool own) {
    QuicStream s;
    s.endpoint_ = std::move(owner);
    s.conn_ = std::move(c);
    s.own_endpoint_ = own;
    return s;
  }
  static const std::shared_ptr<Conn>& conn(const QuicStream& s) { return s.conn_; }
  static void set_finished(QuicStream& s) { s.finished_ = true; }
  static Incoming incoming(std::shared_ptr<EndpointOwner> owner, std::shared_ptr<IncomingAttempt> a) {
    Incoming in;
    in.endpoint_ = std::move(owner);
    in.attempt_ = std::move(a);
    return in;
  }
  static std::pair<std::shared_ptr<EndpointOwner>, std::shared_ptr<IncomingAttempt>> take(Incoming& in) {
    return {std::move(in.endpoint_), std::move(in.attempt_)};
  }
  static ConnectionHandle handle(std::shared_ptr<EndpointOwner> owner, std::shared_ptr<Conn> c) {
    ConnectionHandle h;
    h.endpoint_ = std::move(owner);
    h.conn_ = std::move(c);
    return h;
  }
  static const std::shared_ptr<Conn>& conn(const ConnectionHandle& h) { return h.conn_; }
};
}  // namespace detail

using detail::Access;

void raise_socket_buffers(int fd) {
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    int size = 0;
    socklen_t len = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, opt, &size, &len) != 0) continue;
    if (size >= static_cast<int>(SOCKET_BUFFER_TARGET)) continue;
    int want = static_cast<int>(SOCKET_BUFFER_TARGET);
    ::setsockopt(fd, SOL_SOCKET, opt, &want, sizeof want);  // the kernel may cap it
  }
  int rcv = 0, snd = 0;
  socklen_t len = sizeof rcv;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
  len = sizeof snd;
  ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &len);
  log::debug(LOG, "udp socket buffers", {{"receive", rcv}, {"send", snd}});
}

namespace {

Result<Endpoint, TransportError> make_server(const asio::any_io_executor& ex, const SocketAddr& bind,
                                             std::shared_ptr<const detail::ServerTls> tls,
                                             std::shared_ptr<const TransportConfig> transport) {
  if (!ex) return unexpected(TransportError::Io(IoError::with_message(IoKind::other, "no async runtime found")));
  auto core = open_socket(ex, bind, false);
  if (!core) return unexpected(TransportError::Io(core.error()));
  (*core)->server_tls = std::move(tls);
  (*core)->transport = std::move(transport);
  (*core)->start();
  return Access::endpoint(std::move(*core));
}

}  // namespace

Result<Endpoint, TransportError> configure_server(const asio::any_io_executor& ex, const SocketAddr& bind) {
  return configure_server(ex, bind, transport_config());
}

Result<Endpoint, TransportError> configure_server(const asio::any_io_executor& ex, const SocketAddr& bind,
                                                  std::shared_ptr<const TransportConfig> transport) {
  auto tls = detail::make_server_tls();
  if (!tls) return unexpected(tls.error());
  return make_server(ex, bind, std::move(*tls), std::move(transport));
}

Result<Endpoint, IoError> client_endpoint(const asio::any_io_executor& ex, const SocketAddr& bind) {
  if (!ex) return unexpected(IoError::with_message(IoKind::other, "no async runtime found"));
  auto core = open_socket(ex, bind, true);
  if (!core) return unexpected(core.error());
  (*core)->transport = transport_config();
  (*core)->start();
  return Access::endpoint(std::move(*core));
}

Result<SocketAddr, TransportError> local_addr(const Endpoint& ep) {
  const auto& owner = Access::owner(ep);
  if (!owner) return unexpected(TransportError::Io(IoError::with_message(IoKind::not_connected, "no endpoint")));
  return owner->core->local;
}

void ConnectionHandle::set_receive_window(std::uint64_t bytes) const {
  if (!conn_) return;
  auto c = conn_;
  auto ep = endpoint_;
  asio::post(c->core->strand, [c, ep, bytes] {
    c->drv->set_receive_window(bytes);
    c->core->service(c);
  });
}

// ---------------------------------------------------------------- the stream

QuicStream::QuicStream(QuicStream&& o) noexcept
    : endpoint_(std::move(o.endpoint_)), conn_(std::move(o.conn_)), finished_(o.finished_),
      own_endpoint_(o.own_endpoint_) {}

QuicStream& QuicStream::operator=(QuicStream&& o) noexcept {
  if (this != &o) {
    release();
    endpoint_ = std::move(o.endpoint_);
    conn_ = std::move(o.conn_);
    finished_ = o.finished_;
    own_endpoint_ = o.own_endpoint_;
  }
  return *this;
}

QuicStream::~QuicStream() { release(); }

namespace {

// Lets the peer take the last bytes, closes the connection with code 0, and on the
// dialing side gives the close a moment to reach the peer before the socket goes.
asio::awaitable<void> close_task(std::shared_ptr<Conn> c, std::shared_ptr<detail::EndpointOwner> ep, bool finished,
                                 bool own_endpoint) {
  auto core = c->core;
  if (finished) {
    co_await wait_until(c->wake, [&] { return c->drv->send_settled(); }, std::chrono::steady_clock::now() + CLOSE_WAIT);
  }
  c->drv->close(CLOSE_NORMAL, {}, now_ts());
  core->service(c);
  if (own_endpoint) {
    co_await wait_until(core->events, [&] { return core->conns.empty(); }, std::chrono::steady_clock::now() + CLOSE_WAIT);
  }
  ep.reset();  // the last owner of a dialed endpoint closes its socket
}

}  // namespace

void QuicStream::release() noexcept {
  if (!conn_) return;
  auto c = std::move(conn_);
  auto ep = std::move(endpoint_);
  auto strand = c->core->strand;
  try {
    asio::co_spawn(strand, close_task(std::move(c), std::move(ep), finished_, own_endpoint_), asio::detached);
  } catch (...) {
    // Nothing to run it on: the connection and endpoint go at once.
  }
}

asio::awaitable<Result<std::size_t, IoError>> QuicStream::read(std::span<std::uint8_t> buf) {
  return read_wanting(buf, 1);
}

asio::awaitable<Result<std::size_t, IoError>> QuicStream::read_wanting(std::span<std::uint8_t> buf, std::size_t want) {
  if (!conn_) co_return unexpected(stream_closed());
  auto c = conn_;
  want = std::clamp<std::size_t>(want, 1, std::max<std::size_t>(buf.size(), 1));
  // Named first: GCC 12 destroys a capturing lambda temporary in a co_await operand twice.
  auto task = [c, buf, want](std::shared_ptr<std::atomic<bool>> cancelled)
      -> asio::awaitable<Result<std::size_t, IoError>> {
    for (;;) {
      auto& d = *c->drv;
      if (buf.empty()) co_return std::size_t{0};
      // The peer sends no more than the receive window holds until we read: waiting
      // for more would wait forever.
      const std::size_t due = std::min(want, std::max<std::size_t>(d.receive_limit(), 1));
      // Short of `want`, what is there goes out once no more can come; a reader that
      // gives up meanwhile leaves it buffered.
      if (d.readable() >= due || (d.readable() > 0 && (d.recv_fin() || d.ended() || d.read_error()))) {
        std::size_t n = d.read(buf);
        c->core->service(c);  // the credit just returned may unblock the peer
        co_return n;
      }
      if (d.read_finished()) co_return std::size_t{0};
      if (auto e = d.read_error()) co_return unexpected(std::move(*e));
      if (cancelled->load()) co_return unexpected(IoError::with_message(IoKind::interrupted, "read cancelled"));
      co_await changed(c->wake);
    }
  };
  co_return co_await on_conn_strand<Result<std::size_t, IoError>>(c, std::move(task));
}

asio::awaitable<Result<std::size_t, IoError>> QuicStream::write(ByteView data) {
  if (!conn_) co_return unexpected(stream_closed());
  auto c = conn_;
  // Named first: GCC 12 destroys a capturing lambda temporary in a co_await operand twice.
  auto task = [c, data](std::shared_ptr<std::atomic<bool>> cancelled) -> asio::awaitable<Result<std::size_t, IoError>> {
    for (;;) {
      auto& d = *c->drv;
      if (auto e = d.write_error()) co_return unexpected(std::move(*e));
      if (data.empty()) co_return std::size_t{0};
      if (d.write_space() > 0) {
        std::size_t n = d.write(data);
        c->core->service(c);
        co_return n;
      }
      if (cancelled->load()) co_return unexpected(IoError::with_message(IoKind::interrupted, "write cancelled"));
      co_await changed(c->wake);
    }
  };
  co_return co_await on_conn_strand<Result<std::size_t, IoError>>(c, std::move(task));
}

std::size_t QuicStream::soon_bytes() const { return conn_ ? conn_->drv->soon_published() : SIZE_MAX; }

asio::awaitable<Result<void, IoError>> QuicStream::flush() {
  if (!conn_) co_return unexpected(stream_closed());
  co_return Result<void, IoError>{};
}

asio::awaitable<Result<void, IoError>> QuicStream::shutdown() {
  if (!conn_) co_return unexpected(stream_closed());
  auto c = conn_;
  // Named first: GCC 12 destroys a capturing lambda temporary in a co_await operand twice.
  auto task = [c](std::shared_ptr<std::atomic<bool>>) -> asio::awaitable<Result<void, IoError>> {
    auto& d = *c->drv;
    if (d.write_shut()) co_return unexpected(stream_closed());
    if (d.ended()) co_return unexpected(IoError::with_message(IoKind::not_connected, d.end_text()));
    d.shutdown_write();
    c->core->service(c);
    co_return Result<void, IoError>{};
  };
  auto r = co_await on_conn_strand<Result<void, IoError>>(c, std::move(task));
  if (r) finished_ = true;
  co_return r;
}

ConnectionHandle QuicStream::connection() const { return Access::handle(endpoint_, conn_); }

std::optional<SocketAddr> QuicStream::remote_addr() const {
  if (!conn_) return std::nullopt;
  return conn_->drv->remote();
}

// ---------------------------------------------------------------- dialing

asio::awaitable<Result<QuicStream, TransportError>> connect(SocketAddr remote) {
  auto cfg = client_config();
  if (!cfg) co_return unexpected(cfg.error());
  co_return co_await connect(remote, std::move(*cfg));
}

namespace {

// Dials `remote` over the endpoint `owner`. `own`: the endpoint was made for this
// connection and closes with its stream.
asio::awaitable<Result<QuicStream, TransportError>> dial_over(std::shared_ptr<detail::EndpointOwner> owner, SocketAddr remote,
                                                              ClientConfig config, bool own) {
  auto core = owner->core;
  // Named first: GCC 12 destroys a capturing lambda temporary in a co_await operand twice.
  auto task = [owner, core, remote, config, own](
                  std::shared_ptr<std::atomic<bool>> cancelled) -> asio::awaitable<Result<QuicStream, TransportError>> {
    if (core->closing) co_return unexpected(TransportError::Connection("endpoint closed"));
    auto drv = detail::ConnDriver::client(config.tls, *config.transport, core->local, remote, core.get(), now_ts());
    if (!drv) co_return unexpected(drv.error());
    auto c = core->add_conn(std::move(*drv));
    core->service(c);  // the first Initial
    auto fail = [&](std::string text) {
      c->drv->close(CLOSE_NORMAL, {}, now_ts());
      core->service(c);
      return unexpected(TransportError::Connection(text));
    };
    while (!c->drv->handshake_done()) {
      if (c->drv->ended()) co_return unexpected(TransportError::Connection(c->drv->end_text()));
      if (cancelled->load()) co_return fail("cancelled");
      co_await changed(c->wake);
    }
    while (!c->drv->try_open_stream()) {
      if (c->drv->ended()) co_return unexpected(TransportError::Connection(c->drv->end_text()));
      if (cancelled->load()) co_return fail("cancelled");
      co_await changed(c->wake);
    }
    co_return Access::stream(owner, c, own);
  };
  co_return co_await on_core_strand<Result<QuicStream, TransportError>>(core, std::move(task));
}

// A socket bound to one address only reaches what routes from it: a loopback
// listener cannot reach the LAN, nor a LAN listener the loopback.
bool loopback(const SocketAddr& a) {
  if (!a.is_v6) return a.ip[0] == 127;
  return std::all_of(a.ip.begin(), a.ip.begin() + 15, [](auto b) { return b == 0; }) && a.ip[15] == 1;
}
bool unspecified(const SocketAddr& a) {
  return std::all_of(a.ip.begin(), a.ip.begin() + (a.is_v6 ? 16 : 4), [](auto b) { return b == 0; });
}
bool reaches(const SocketAddr& bound, const SocketAddr& remote) {
  if (bound.is_v6 != remote.is_v6) return false;
  return unspecified(bound) || loopback(bound) == loopback(remote);
}

}  // namespace

asio::awaitable<Result<QuicStream, TransportError>> connect(SocketAddr remote, ClientConfig config) {
  auto ex = co_await asio::this_coro::executor;
  auto ep = client_endpoint(ex, SocketAddr::unspecified_like(remote, 0));
  if (!ep) co_return unexpected(TransportError::Io(ep.error()));
  co_return co_await dial_over(Access::owner(*ep), remote, std::move(config), true);
}

asio::awaitable<Result<QuicStream, TransportError>> connect_from(Endpoint from, SocketAddr remote) {
  auto cfg = client_config();
  if (!cfg) co_return unexpected(cfg.error());
  auto owner = Access::owner(from);
  if (!owner || !reaches(owner->core->local, remote)) co_return co_await connect(remote, std::move(*cfg));
  co_return co_await dial_over(std::move(owner), remote, std::move(*cfg), false);
}

// ---------------------------------------------------------------- accepting

Incoming::~Incoming() { refuse(); }

Incoming& Incoming::operator=(Incoming&& o) noexcept {
  if (this != &o) {
    refuse();
    endpoint_ = std::move(o.endpoint_);
    attempt_ = std::move(o.attempt_);
  }
  return *this;
}

void Incoming::refuse() {
  if (!attempt_) return;
  auto core = endpoint_->core;
  auto a = std::move(attempt_);
  endpoint_.reset();
  asio::post(core->strand, [core, a] { core->refuse(*a); });
}

SocketAddr Incoming::remote_addr() const { return attempt_ ? attempt_->remote : SocketAddr{}; }

asio::awaitable<std::optional<Incoming>> next_incoming(Endpoint ep) {
  auto owner = Access::owner(ep);
  if (!owner) co_return std::nullopt;
  auto core = owner->core;
  // Named first: GCC 12 destroys a capturing lambda temporary in a co_await operand twice.
  auto task = [owner, core](std::shared_ptr<std::atomic<bool>> cancelled) -> asio::awaitable<std::optional<Incoming>> {
    for (;;) {
      while (!core->incoming.empty()) {
        auto a = core->incoming.front();
        core->incoming.pop_front();
        if (!a->answered) co_return Access::incoming(owner, std::move(a));
      }
      if (core->closing || cancelled->load()) co_return std::nullopt;
      co_await changed(core->events);
    }
  };
  co_return co_await on_core_strand<std::optional<Incoming>>(core, std::move(task));
}

asio::awaitable<Result<QuicStream, TransportError>> accept(Incoming incoming) {
  auto [owner, attempt] = Access::take(incoming);
  if (!owner || !attempt) co_return unexpected(TransportError::Connection("no connection attempt"));
  auto core = owner->core;
  // Named first: GCC 12 destroys a capturing lambda temporary in a co_await operand twice.
  auto task = [owner, core, attempt](
                  std::shared_ptr<std::atomic<bool>> cancelled) -> asio::awaitable<Result<QuicStream, TransportError>> {
    if (attempt->answered || core->closing) co_return unexpected(TransportError::Connection("endpoint closed"));
    attempt->answered = true;
    core->pending.erase(attempt->dcid);
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, attempt->packet.data(), attempt->packet.size()) != 0)
      co_return unexpected(TransportError::Connection("malformed initial packet"));
    auto drv = detail::ConnDriver::server(core->server_tls, *core->transport, core->local, attempt->remote, hd,
                                          core.get(), now_ts());
    if (!drv) co_return unexpected(drv.error());
    auto c = core->add_conn(std::move(*drv));
    c->odcid = attempt->dcid;
    core->by_cid[c->odcid] = c;
    c->drv->on_packet(attempt->remote, attempt->packet, now_ts());
    core->service(c);
    auto fail = [&](std::string text) {
      c->drv->close(CLOSE_NORMAL, {}, now_ts());
      core->service(c);
      return unexpected(TransportError::Connection(text));
    };
    // The stream shows once its first byte arrives; a peer that never writes
    // stays here until the caller gives up or the idle timeout ends it.
    while (!c->drv->handshake_done() || !c->drv->peer_stream_seen()) {
      if (c->drv->ended()) co_return unexpected(TransportError::Connection(c->drv->end_text()));
      if (cancelled->load()) co_return fail("cancelled");
      co_await changed(c->wake);
    }
    c->drv->guard_single_stream();
    co_return Access::stream(owner, c, false);
  };
  co_return co_await on_core_strand<Result<QuicStream, TransportError>>(core, std::move(task));
}

asio::awaitable<void> shutdown(Endpoint ep) {
  auto owner = Access::owner(ep);
  if (!owner) co_return;
  auto core = owner->core;
  // Named first: GCC 12 destroys a capturing lambda temporary in a co_await operand twice.
  auto task = [core]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    core->shut_down(CLOSE_NORMAL);
    co_await wait_until(core->events, [&] { return core->conns.empty(); },
                        std::chrono::steady_clock::now() + CLOSE_WAIT);
  };
  co_await asio::co_spawn(core->strand, std::move(task), asio::use_awaitable);
}

// ---------------------------------------------------------------- test seams

Result<Endpoint, TransportError> EndpointAccess::server_with(const asio::any_io_executor& ex, const SocketAddr& bind,
                                                             std::shared_ptr<const detail::ServerTls> tls,
                                                             std::shared_ptr<const TransportConfig> transport) {
  return make_server(ex, bind, std::move(tls), std::move(transport));
}

Bytes EndpointAccess::certificate(const Endpoint& ep) {
  const auto& owner = Access::owner(ep);
  if (!owner || !owner->core->server_tls) return {};
  return owner->core->server_tls->cert_der;
}

asio::awaitable<bool> StreamAccess::open_extra_stream(const QuicStream& s, bool bidi) {
  auto c = Access::conn(s);
  if (!c) co_return false;
  // Named first: GCC 12 destroys a capturing lambda temporary in a co_await operand twice.
  auto task = [c, bidi]() -> asio::awaitable<bool> {
    bool ok = c->drv->open_extra_stream(bidi);
    c->core->service(c);
    co_return ok;
  };
  co_return co_await asio::co_spawn(c->core->strand, std::move(task), asio::use_awaitable);
}

asio::awaitable<std::uint64_t> ConnectionAccess::receive_window(const ConnectionHandle& h) {
  auto c = Access::conn(h);
  if (!c) co_return 0;
  // On the connection's strand, after any window change posted there before.
  auto task = [c]() -> asio::awaitable<std::uint64_t> { co_return c->drv->receive_window(); };
  co_return co_await asio::co_spawn(c->core->strand, std::move(task), asio::use_awaitable);
}

asio::awaitable<ConnectionStats> ConnectionAccess::stats(const ConnectionHandle& h) {
  auto c = Access::conn(h);
  if (!c) co_return ConnectionStats{};
  auto task = [c]() -> asio::awaitable<ConnectionStats> { co_return c->drv->stats(); };
  co_return co_await asio::co_spawn(c->core->strand, std::move(task), asio::use_awaitable);
}

}  // namespace vantor::transport::quic
