/*
 * Runs all QUIC connections of one UDP socket, doing the I/O and timekeeping that the connection
 * drivers leave out. Each datagram is routed by its destination connection id to a driver, or
 * queued as an attempt to be accepted. Whatever may have changed a driver is followed by
 * `service`, which flushes its packets through `send`, corrects its timer, signals waiters and
 * removes it once finished. The maps, lists and flags have no lock: the coroutines run on the
 * strand, and other callers must be on it too.
 */
#include "transport/quic_endpoint.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "util/log.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace vantor::transport::quic::detail {
namespace {

constexpr std::string_view LOG = "vantor_transport::quic";
constexpr std::size_t MAX_PENDING_ATTEMPTS = 128;
constexpr std::size_t RX_BUFFER = 65536;
constexpr int RX_BATCH = 64;

// The string is only a byte container: ids may hold zero bytes, so the length is always passed.
// `by_cid` and `pending` share this key form.
std::string cid_key(const std::uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }
std::string cid_key(const ngtcp2_cid& c) { return cid_key(c.data, c.datalen); }

asio::steady_timer::time_point to_time_point(Timestamp ts) {
  // Converted as a number, NEVER would become -1 in the signed nanosecond count, a moment in the
  // past, and `timer_loop` would spin instead of sleeping.
  if (ts == NEVER) return asio::steady_timer::time_point::max();
  return asio::steady_timer::time_point(std::chrono::nanoseconds(ts));
}

}  // namespace

Timestamp now_ts() {
  return static_cast<Timestamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

Conn::Conn(EndpointCore* c, std::unique_ptr<ConnDriver> d)
    : core(c), drv(std::move(d)), wake(core->strand), timer(core->strand) {
  // Never expires by itself: the timer serves as a condition variable, and cancelling it wakes the
  // waiters. Only those already waiting are woken, so a waiter has to check the state first.
  wake.expires_at(asio::steady_timer::time_point::max());
}

EndpointCore::EndpointCore(const asio::any_io_executor& ex)
    : strand(asio::make_strand(ex)), socket(strand), events(strand), rxbuf(RX_BUFFER) {
  events.expires_at(asio::steady_timer::time_point::max());
  if (gnutls_rnd(GNUTLS_RND_RANDOM, reset_secret.data(), reset_secret.size()) < 0) reset_secret.fill(0);
}

EndpointCore::~EndpointCore() { secure_zero(reset_secret.data(), reset_secret.size()); }

EndpointOwner::~EndpointOwner() {
  // The owner may be destroyed on any thread, so closing is posted to the strand. The captured
  // pointer keeps the core alive until it has run.
  auto c = core;
  asio::post(c->strand, [c] { c->close_socket(); });
}

void EndpointCore::start() {
  asio::co_spawn(strand, receive_loop(), asio::detached);
}

asio::awaitable<void> EndpointCore::receive_loop() {
  // Holds the core for as long as the loop runs; closing the socket fails the wait below and so
  // releases it.
  auto self = shared_from_this();
  std::vector<std::shared_ptr<Conn>> touched;
  for (;;) {
    auto [ec] = co_await socket.async_wait(asio::ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec || closed) co_return;
    const int fd = socket.native_handle();
    // Bounded so that a busy socket can't hold the strand. Anything left makes the next wait
    // return at once, after other handlers had a turn.
    for (int i = 0; i < RX_BATCH; ++i) {
      sockaddr_storage from{};
      iovec iov{rxbuf.data(), rxbuf.size()};
      alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = ctrl;
      msg.msg_controllen = sizeof ctrl;
      ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // drained, or an error a datagram socket can ignore
      }
      // Without a UDP_GRO message the whole read is one datagram. With one, the kernel has joined
      // several of equal size, the last perhaps shorter: 3000 bytes with a segment of 1200 are
      // split below into 1200, 1200 and 600.
      std::size_t segment = static_cast<std::size_t>(n);
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int gso = 0;
          std::memcpy(&gso, CMSG_DATA(cm), sizeof gso);
          if (gso > 0) segment = static_cast<std::size_t>(gso);
        }
      }
      auto src = SocketAddr::from_native(reinterpret_cast<const sockaddr*>(&from), msg.msg_namelen);
      if (!src) continue;
      for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += segment) {
        std::size_t len = std::min(segment, static_cast<std::size_t>(n) - off);
        on_datagram(*src, {rxbuf.data() + off, len}, touched);
      }
    }
    // Serviced once per batch, not per packet, so one flush can answer everything a connection
    // just received.
    for (auto& c : touched) service(c);
    touched.clear();
  }
}

void EndpointCore::on_datagram(const SocketAddr& from, std::span<const std::uint8_t> pkt,
                               std::vector<std::shared_ptr<Conn>>& touched) {
  ngtcp2_version_cid vc;
  // Short-header packets don't state their id's length, so CID_LEN has to match the ids the
  // drivers issue.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), CID_LEN);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (!server_tls || closing) return;
    std::array<std::uint8_t, 256> out;
    std::uint8_t unused = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    // The ids are swapped: the reply goes to the id the client chose for itself.
    auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                  vc.dcidlen, versions, 1);
    if (n > 0) send(from, out.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
    return;
  }
  if (rv != 0) return;
  auto key = cid_key(vc.dcid, vc.dcidlen);
  if (auto it = by_cid.find(key); it != by_cid.end()) {
    // A copy, not a reference: handling the packet may retire this id, and `cid_retired` then
    // erases the map entry.
    auto c = it->second;
    c->drv->on_packet(from, pkt, now_ts());
    if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
    return;
  }
  if (!server_tls || closing) return;
  if (pending.count(key)) return;  // a retransmit of an attempt nobody has answered yet
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;
  auto a = std::make_shared<IncomingAttempt>();
  a->packet.assign(pkt.begin(), pkt.end());
  a->remote = from;
  a->dcid = key;
  // At the limit the attempt is refused straight away and never enters `pending`, so a retransmit
  // is judged afresh.
  if (incoming.size() >= MAX_PENDING_ATTEMPTS) {
    refuse(*a);
    return;
  }
  incoming.push_back(a);
  pending[key] = a;
  events.cancel();
}

void EndpointCore::refuse(IncomingAttempt& a) {
  // An attempt is answered once; later calls do nothing.
  if (a.answered) return;
  a.answered = true;
  pending.erase(a.dcid);
  if (closed) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, a.packet.data(), a.packet.size()) != 0) return;
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> out;
  auto n = ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid, &hd.dcid,
                                                NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0) send(a.remote, out.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

std::shared_ptr<Conn> EndpointCore::add_conn(std::unique_ptr<ConnDriver> drv) {
  auto c = std::make_shared<Conn>(this, std::move(drv));
  conns.push_back(c);
  for (const auto& cid : c->drv->cids()) by_cid[cid_key(cid)] = c;
  // The loop shares ownership of the connection, which therefore lives at least until the loop has
  // seen `removed`.
  asio::co_spawn(strand, timer_loop(c), asio::detached);
  return c;
}

asio::awaitable<void> EndpointCore::timer_loop(std::shared_ptr<Conn> c) {
  auto self = shared_from_this();
  for (;;) {
    if (c->removed) co_return;
    c->armed = c->drv->expiry();
    c->timer.expires_at(to_time_point(c->armed));
    co_await c->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (c->removed) co_return;
    // Woken early (an earlier deadline) or late: the driver decides what is due.
    auto now = now_ts();
    // If the deadline moved from 500 to 800 while the timer slept, it still wakes at 500, finds
    // nothing due and re-arms for 800.
    if (c->drv->expiry() <= now) {
      c->drv->on_expiry(now);
      service(c);
    }
  }
}

void EndpointCore::service(const std::shared_ptr<Conn>& c) {
  if (c->removed) return;
  if (!closed) c->drv->flush(*this, now_ts());
  // Only an earlier deadline needs the sleeper woken: armed for 500 and now due at 300, it would
  // be late. The cancelled wait returns and the loop arms the new time.
  if (c->drv->expiry() < c->armed) c->timer.cancel();
  c->changed();
  if (c->drv->gone() || closed) remove(c);
}

void EndpointCore::remove(const std::shared_ptr<Conn>& c) {
  if (c->removed) return;
  c->removed = true;
  log::debug(LOG, "quic connection ended", {{"peer", c->drv->remote().to_string()}, {"why", c->drv->end_text()}});
  for (auto it = by_cid.begin(); it != by_cid.end();) {
    if (it->second == c) it = by_cid.erase(it);
    else ++it;
  }
  std::erase(conns, c);
  // Wakes `timer_loop` so that it sees `removed`, ends and drops its reference.
  c->timer.cancel();
  c->changed();
  // Lets a waiter notice that the last connection has gone.
  if (conns.empty()) events.cancel();
}

void EndpointCore::shut_down(std::uint64_t code) {
  // Set first, so that no new attempt is taken in; the socket stays open for the refusals and
  // close packets.
  closing = true;
  while (!incoming.empty()) {
    refuse(*incoming.front());
    incoming.pop_front();
  }
  // Iterates over a copy because `service` may remove the connection from `conns`.
  auto all = conns;
  for (auto& c : all) {
    c->drv->close(code, {}, now_ts());
    service(c);
  }
  events.cancel();
}

void EndpointCore::close_socket() {
  if (closed) return;
  closing = true;
  closed = true;
  // Someone may still hold an attempt; marking it answered turns a later `refuse` into a no-op.
  for (auto& a : incoming) a->answered = true;
  incoming.clear();
  pending.clear();
  auto all = conns;
  for (auto& c : all) {
    c->drv->abandon("endpoint closed");
    remove(c);
  }
  boost::system::error_code ec;
  socket.close(ec);
  events.cancel();
}

void EndpointCore::cid_issued(ConnDriver& d, const ngtcp2_cid& cid) {
  // The hook passes a bare driver while the map needs the shared connection, so it is looked up by
  // address.
  for (auto& c : conns) {
    if (c->drv.get() == &d) {
      by_cid[cid_key(cid)] = c;
      return;
    }
  }
  // Not added yet: add_conn registers the driver's ids itself.
}

void EndpointCore::cid_retired(ConnDriver&, const ngtcp2_cid& cid) { by_cid.erase(cid_key(cid)); }

bool EndpointCore::stateless_reset_token(std::uint8_t* token, const ngtcp2_cid& cid) {
  // Derived from the secret and the id, so the same id yields the same token and none has to be
  // stored.
  return ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret.data(), reset_secret.size(), &cid) == 0;
}

SendFit EndpointCore::send(const SocketAddr& to, const std::uint8_t* data, std::size_t len, std::size_t segment) {
  if (closed || len == 0) return SendFit::fits;
  const int fd = socket.native_handle();
  sockaddr_storage sa;
  std::size_t salen = to.to_native(&sa);
  auto send_one = [&](const std::uint8_t* p, std::size_t n, std::size_t seg) -> int {
    iovec iov{const_cast<std::uint8_t*>(p), n};
    msghdr msg{};
    msg.msg_name = &sa;
    msg.msg_namelen = static_cast<socklen_t>(salen);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    // Only a run of several datagrams carries the segment size; the kernel then cuts it up. With
    // `seg` equal to `n` it goes out as a single plain datagram.
    if (seg < n) {
      msg.msg_control = ctrl;
      msg.msg_controllen = sizeof ctrl;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::uint16_t s = static_cast<std::uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &s, sizeof s);
    }
    for (;;) {
      if (::sendmsg(fd, &msg, MSG_DONTWAIT) >= 0) return 0;
      if (errno != EINTR) return errno;
    }
  };
  // A full socket buffer drops the datagrams: to QUIC that is loss, which it repairs.
  // EMSGSIZE is no loss: that size does not fit the path (the socket never fragments),
  // and the driver must hear it.
  if (segment >= len) return send_one(data, len, len) == EMSGSIZE ? SendFit::too_big : SendFit::fits;
  if (gso) {
    int err = send_one(data, len, segment);
    // EMSGSIZE leaves segmentation on: one at a time, the datagrams that fit still go.
    if (err != EMSGSIZE) {
      // Other errors, such as a full buffer, count as loss. These four mean that segmentation
      // itself failed, so it stays off for this endpoint and the same batch is sent again below,
      // one by one.
      if (err != EIO && err != EINVAL && err != ENOTSUP && err != EOPNOTSUPP) return SendFit::fits;
      gso = false;  // the kernel or the interface refused segmentation offload
      log::debug(LOG, "udp segmentation offload unavailable", {{"errno", err}});
    }
  }
  SendFit fit = SendFit::fits;
  for (std::size_t off = 0; off < len; off += segment) {
    std::size_t n = std::min(segment, len - off);
    // Goes on after a refusal, since a shorter last datagram may still fit; a single refusal is
    // enough to report `too_big`.
    if (send_one(data + off, n, n) == EMSGSIZE) fit = SendFit::too_big;
  }
  return fit;
}

}  // namespace vantor::transport::quic::detail
