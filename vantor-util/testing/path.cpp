#include "path.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace vantor::netns {

namespace {

using Clock = std::chrono::steady_clock;
std::atomic<int> counter{0};

// Bytes the line holds per direction before it drops, without a rate: deep enough for
// the bandwidth-delay product of a few GB/s at 5 ms, so only a line that cannot keep
// up overflows.
constexpr std::size_t QUEUE_CAP = 32u << 20;
// virtio_net_hdr (its header cannot be included from C++): flags, gso type, 4 lengths.
constexpr int VNET_HDR = 10;
constexpr std::size_t MAX_PACKET = 65536 + VNET_HDR;
constexpr std::uint8_t IPPROTO_UDP_NUMBER = 17;
// UDP segmentation offload, kernel 6.2 on; older headers lack the names.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

bool shell(const std::string& line) {
  return std::system((line + " >/dev/null 2>&1").c_str()) == 0;
}

// A TUN device in the calling thread's namespace; -1 on failure.
int open_tun(const char* name, bool offloads) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offloads ? IFF_VNET_HDR : 0);
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  if (offloads) {
    int size = VNET_HDR;
    const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    // UDP segmentation offload (kernel 6.2 on) lets QUIC's GSO batches through whole too.
    if (::ioctl(fd, TUNSETVNETHDRSZ, &size) != 0 ||
        (::ioctl(fd, TUNSETOFFLOAD, tcp | TUN_F_USO4 | TUN_F_USO6) != 0 && ::ioctl(fd, TUNSETOFFLOAD, tcp) != 0)) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// What a hop holds per connection and direction: its own buffer and, on the loopback
// side, each socket buffer; the far side's unsent bytes are held to the same.
constexpr int HOP_BYTES = 16384;

void set_int(int fd, int level, int name, int value) {
  // Best effort: a kernel that refuses a size keeps its own, which only changes timing.
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

void wake(int eventfd) {
  const std::uint64_t one = 1;
  if (::write(eventfd, &one, sizeof one) != sizeof one) std::fprintf(stderr, "could not wake a path helper\n");
}

bool is_udp(const std::uint8_t* p, std::size_t len) {
  if (len >= 20 && (p[0] >> 4) == 4) return p[9] == IPPROTO_UDP_NUMBER;
  if (len >= 40 && (p[0] >> 4) == 6) return p[6] == IPPROTO_UDP_NUMBER;  // no extension headers here
  return false;
}

}  // namespace

bool use_cubic(int fd) {
  static constexpr char CUBIC[] = "cubic";
  return ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, CUBIC, sizeof CUBIC - 1) == 0;
}

std::optional<std::string> Path::unavailable() {
  if (::geteuid() != 0) return "a shaped path needs root (it creates namespaces and TUN devices)";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "a shaped path needs /dev/net/tun";
  if (!shell("ip -V")) return "a shaped path needs iproute2 (the ip command)";
  return std::nullopt;
}

Result<std::unique_ptr<Path>, std::string> Path::create(const PathOptions& options) {
  if (auto why = unavailable()) return unexpected(*why);
  if (options.mtu < 576 || options.mtu > 65535) return unexpected("no path with an MTU of " + std::to_string(options.mtu));
  if (options.loss < 0 || options.loss >= 1) return unexpected(std::string("a path's loss is a share below 1"));
  std::unique_ptr<Path> p(new Path());
  p->opts_ = options;
  p->offloads_ = options.loss <= 0 && options.rate_bps == 0 && options.mtu == 1500 &&
                 options.carry == Carry::everything;
  const std::string base = "vpath" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
  p->a_.ns = base + "a";
  p->b_.ns = base + "b";
  p->a_.device = "pta";
  p->b_.device = "ptb";
  p->a_.v4 = SocketAddr::v4(10, 253, 0, 1, 0);
  p->b_.v4 = SocketAddr::v4(10, 253, 0, 2, 0);
  for (auto* s : {&p->a_, &p->b_}) {
    if (!shell("ip netns add " + s->ns)) {
      const std::string failed = s->ns;
      s->ns.clear();  // not ours to remove
      return unexpected("cannot make namespace " + failed);
    }
  }
  p->a_.run_inside([&] { p->tun_a_ = open_tun("pta", p->offloads_); });
  p->b_.run_inside([&] { p->tun_b_ = open_tun("ptb", p->offloads_); });
  if (p->tun_a_ < 0 || p->tun_b_ < 0) return unexpected(std::string("cannot open the TUN devices"));
  // A long transmit queue: the kernel drops what the tun's queue cannot take, which
  // would be loss the line did not choose.
  const std::string mtu = std::to_string(options.mtu);
  const std::string steps[] = {
      "ip -n " + p->a_.ns + " link set lo up",
      "ip -n " + p->b_.ns + " link set lo up",
      "ip -n " + p->a_.ns + " addr add 10.253.0.1 peer 10.253.0.2 dev pta",
      "ip -n " + p->b_.ns + " addr add 10.253.0.2 peer 10.253.0.1 dev ptb",
      "ip -n " + p->a_.ns + " link set pta mtu " + mtu + " txqueuelen 20000 up",
      "ip -n " + p->b_.ns + " link set ptb mtu " + mtu + " txqueuelen 20000 up",
  };
  for (const auto& s : steps)
    if (!shell(s)) return unexpected("cannot set up the path: " + s);
  p->stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->stop_ < 0) return unexpected(std::string("eventfd failed"));
  p->ab_ = std::thread([raw = p.get()] { raw->forward(raw->tun_a_, raw->tun_b_, 0x9E3779B97F4A7C15ULL, raw->carried_[0]); });
  p->ba_ = std::thread([raw = p.get()] { raw->forward(raw->tun_b_, raw->tun_a_, 0xD1B54A32D192ED03ULL, raw->carried_[1]); });
  if (options.core >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(options.core, &set);
    for (auto* t : {&p->ab_, &p->ba_})
      if (::pthread_setaffinity_np(t->native_handle(), sizeof set, &set) != 0)
        return unexpected("cannot pin the path's line to core " + std::to_string(options.core));
  }
  return p;
}

Path::~Path() {
  stopping_ = true;
  if (stop_ >= 0) {
    const std::uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) != sizeof one) std::fprintf(stderr, "could not stop the path's line\n");
  }
  if (ab_.joinable()) ab_.join();
  if (ba_.joinable()) ba_.join();
  for (int fd : {tun_a_, tun_b_, stop_})
    if (fd >= 0) ::close(fd);
  for (const auto& ns : {a_.ns, b_.ns})
    if (!ns.empty() && !shell("ip netns del " + ns)) std::fprintf(stderr, "could not remove %s\n", ns.c_str());
}

void Path::forward(int from, int to, std::uint64_t seed, std::atomic<std::uint64_t>& carried) {
  ::prctl(PR_SET_TIMERSLACK, 1UL);  // the line's timing is its point
  const auto half =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(opts_.round_trip_ms / 2));
  const double rate = static_cast<double>(opts_.rate_bps);
  // Drop threshold on a 64-bit xorshift draw.
  const std::uint64_t drop_below =
      opts_.loss <= 0 ? 0 : static_cast<std::uint64_t>(opts_.loss * static_cast<double>(UINT64_MAX));
  const std::size_t header = offloads_ ? VNET_HDR : 0;
  std::uint64_t x = seed;
  // Buffers keep their full size (a resize would clear them on every reuse); len is the packet's.
  struct Held {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
    std::size_t len = 0;
  };
  std::deque<Held> queue;
  std::vector<std::vector<std::uint8_t>> spare;
  std::size_t held_bytes = 0;
  // With a rate: when the bottleneck has sent all it holds. Departures follow one
  // another at the rate, and what waits for one is the drop-tail buffer.
  Clock::time_point link_free{};
  while (!stopping_) {
    auto now = Clock::now();
    while (!queue.empty() && queue.front().due <= now) {
      auto& h = queue.front();
      if (::write(to, h.bytes.data(), h.len) > 0) carried += h.len - header;
      // A failed write is the device going away at the end; nothing else fails a TUN write.
      held_bytes -= h.len;
      spare.push_back(std::move(h.bytes));
      queue.pop_front();
    }
    const auto wait = queue.empty() ? Clock::duration(std::chrono::milliseconds(50)) : queue.front().due - now;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    std::array<pollfd, 2> fds{{{from, POLLIN, 0}, {stop_, POLLIN, 0}}};
    if (::ppoll(fds.data(), fds.size(), &ts, nullptr) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    now = Clock::now();
    for (int i = 0; i < 256; ++i) {
      std::vector<std::uint8_t> buf;
      if (!spare.empty()) {
        buf = std::move(spare.back());
        spare.pop_back();
      } else {
        buf.resize(MAX_PACKET);
      }
      const ssize_t n = ::read(from, buf.data(), buf.size());
      if (n <= 0) {
        spare.push_back(std::move(buf));
        break;
      }
      const auto len = static_cast<std::size_t>(n);
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const bool refused = opts_.carry == Carry::no_udp && len > header && is_udp(buf.data() + header, len - header);
      if (refused || (drop_below && x < drop_below)) {
        spare.push_back(std::move(buf));
        continue;
      }
      Clock::time_point due = now + half;
      if (rate > 0) {
        if (link_free < now) link_free = now;
        const double backlog = std::chrono::duration<double>(link_free - now).count() * rate / 8;
        if (backlog + static_cast<double>(len) > static_cast<double>(opts_.buffer_bytes)) {
          ++overflows_;
          spare.push_back(std::move(buf));
          continue;
        }
        link_free += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(len) * 8 / rate));
        due = link_free + half;
      } else if (held_bytes + len > QUEUE_CAP) {
        ++overflows_;
        spare.push_back(std::move(buf));
        continue;
      }
      held_bytes += len;
      queue.push_back(Held{due, std::move(buf), len});
    }
  }
}

Result<std::unique_ptr<HopForward>, std::string> HopForward::start(const Side& inside, std::uint16_t port,
                                                                   SocketAddr to) {
  std::unique_ptr<HopForward> f(new HopForward());
  f->to_ = to;
  f->stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (f->stop_ < 0) return unexpected(std::string("eventfd failed"));
  std::string failed;
  // The thread starts inside, so the sockets it opens towards `to` are made there.
  const bool entered = inside.run_inside([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      failed = "socket failed";
      return;
    }
    set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    // Accepted sockets take these sizes: the engine's loopback leg holds little.
    set_int(fd, SOL_SOCKET, SO_RCVBUF, HOP_BYTES);
    set_int(fd, SOL_SOCKET, SO_SNDBUF, HOP_BYTES);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0) {
      failed = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
      ::close(fd);
      return;
    }
    f->listener_ = fd;
    f->thread_ = std::thread([raw = f.get()] { raw->run(); });
  });
  if (!entered) return unexpected("cannot enter " + inside.ns);
  if (f->listener_ < 0) return unexpected(failed);
  return f;
}

HopForward::~HopForward() {
  if (stop_ >= 0 && thread_.joinable()) wake(stop_);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, stop_})
    if (fd >= 0) ::close(fd);
}

void HopForward::run() {
  // One direction of a connection: bytes read from one socket that the other has not taken yet.
  struct Leg {
    std::array<char, HOP_BYTES> buf;
    std::size_t off = 0, len = 0;
    bool ended = false;     // the source sent its end
    bool passed_on = false; // and the sink was told
    bool room() const { return !ended && len < buf.size(); }
    bool pending() const { return off < len; }
  };
  struct Link {
    int in = -1, out = -1;
    bool connected = false;
    std::unique_ptr<Leg> up = std::make_unique<Leg>(), down = std::make_unique<Leg>();  // in to out, out to in
    bool broken = false;
  };
  std::vector<Link> links;
  sockaddr_storage far{};
  const auto far_len = static_cast<socklen_t>(to_.to_native(&far));

  // Reads what fits, or writes what is held; false when the connection failed.
  auto fill = [](int fd, Leg& leg) {
    const ssize_t n = ::recv(fd, leg.buf.data() + leg.len, leg.buf.size() - leg.len, MSG_DONTWAIT);
    if (n > 0) leg.len += static_cast<std::size_t>(n);
    else if (n == 0) leg.ended = true;
    else if (errno != EAGAIN && errno != EINTR) return false;
    return true;
  };
  auto drain = [](int fd, Leg& leg) {
    if (leg.pending()) {
      const ssize_t n = ::send(fd, leg.buf.data() + leg.off, leg.len - leg.off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) leg.off += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (leg.off == leg.len) leg.off = leg.len = 0;  // all passed on: room again
    }
    if (leg.ended && !leg.pending() && !leg.passed_on) {
      ::shutdown(fd, SHUT_WR);
      leg.passed_on = true;
    }
    return true;
  };

  for (;;) {
    std::vector<pollfd> fds{{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
    for (auto& l : links) {
      // Until the far leg connects, what the near one sends waits in its socket.
      const auto in_ev = static_cast<short>(!l.connected ? 0
                                                         : (l.up->room() ? POLLIN : 0) | (l.down->pending() ? POLLOUT : 0));
      const auto out_ev = static_cast<short>(!l.connected ? POLLOUT
                                                          : (l.down->room() ? POLLIN : 0) | (l.up->pending() ? POLLOUT : 0));
      // A socket with nothing left to give or take is not watched: its hang-up would
      // wake the loop until the other leg drains.
      fds.push_back({l.down->passed_on && l.up->ended ? -1 : l.in, in_ev, 0});
      fds.push_back({l.up->passed_on && l.down->ended ? -1 : l.out, out_ev, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    for (std::size_t i = 0; i < links.size(); ++i) {
      Link& l = links[i];
      const short in_rev = fds[2 + 2 * i].revents, out_rev = fds[3 + 2 * i].revents;
      if (!l.connected) {
        if (!out_rev) continue;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(l.out, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
          l.broken = true;
          continue;
        }
        l.connected = true;
        continue;
      }
      // Errors and hang-ups show in recv and send themselves.
      const short readable = POLLIN | POLLHUP | POLLERR, writable = POLLOUT | POLLHUP | POLLERR;
      bool ok = true;
      if ((in_rev & readable) && l.up->room()) ok = fill(l.in, *l.up);
      if (ok && (out_rev & readable) && l.down->room()) ok = fill(l.out, *l.down);
      if (ok && ((out_rev & writable) || l.up->pending() || l.up->ended)) ok = drain(l.out, *l.up);
      if (ok && ((in_rev & writable) || l.down->pending() || l.down->ended)) ok = drain(l.in, *l.down);
      // A failed socket, or one hung up while we still owe it bytes, ends the connection.
      const bool dead = ((in_rev | out_rev) & POLLERR) || ((out_rev & POLLHUP) && !l.up->passed_on) ||
                        ((in_rev & POLLHUP) && !l.down->passed_on);
      l.broken = !ok || dead || (l.up->passed_on && l.down->passed_on);
    }
    std::erase_if(links, [](Link& l) {
      if (!l.broken) return false;
      ::close(l.in);
      ::close(l.out);
      return true;
    });
    if (fds[1].revents & POLLIN) {
      const int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (in < 0) continue;
      const int out = ::socket(to_.is_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (out < 0) {
        ::close(in);
        continue;
      }
      // The far leg keeps its window (a fixed send buffer would cap it at the path's
      // round trip); only what it has not sent yet is held small.
      set_int(out, IPPROTO_TCP, TCP_NOTSENT_LOWAT, HOP_BYTES);
      if (::connect(out, reinterpret_cast<sockaddr*>(&far), far_len) != 0 && errno != EINPROGRESS) {
        ::close(in);
        ::close(out);
        continue;
      }
      Link l;
      l.in = in;
      l.out = out;
      links.push_back(std::move(l));
    }
  }
  for (auto& l : links) {
    ::close(l.in);
    ::close(l.out);
  }
}

Result<std::unique_ptr<TcpFlow>, std::string> TcpFlow::start(const Side& sender, const Side& receiver, SocketAddr to,
                                                             std::uint64_t bytes, std::chrono::milliseconds limit) {
  std::unique_ptr<TcpFlow> f(new TcpFlow());
  f->bytes_ = bytes;
  f->limit_ = limit;
  f->stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (f->stop_ < 0) return unexpected(std::string("eventfd failed"));
  std::string failed;
  int listener = -1, client = -1;
  receiver.run_inside([&] {
    listener = ::socket(to.is_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_storage at{};
    const auto at_len = static_cast<socklen_t>(to.to_native(&at));
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), at_len) != 0 || ::listen(listener, 1) != 0)
      failed = std::string("cannot listen for the TCP flow: ") + std::strerror(errno);
    else if (!use_cubic(listener))
      failed = std::string("no Cubic for the TCP flow: ") + std::strerror(errno);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (failed.empty() && ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
      if (auto b = SocketAddr::from_native(reinterpret_cast<sockaddr*>(&bound), len)) to.port = b->port;
  });
  if (failed.empty())
    sender.run_inside([&] {
      client = ::socket(to.is_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (client < 0 || !use_cubic(client)) failed = std::string("no Cubic for the TCP flow: ") + std::strerror(errno);
    });
  if (listener < 0 || client < 0 || !failed.empty()) {
    for (int fd : {listener, client})
      if (fd >= 0) ::close(fd);
    return unexpected(failed.empty() ? std::string("cannot enter the sides' namespaces") : failed);
  }
  // Sockets keep the namespace they were made in: the threads may run anywhere.
  f->began_ = f->ended_ = Clock::now();
  f->receiver_ = std::thread([raw = f.get(), listener] { raw->receive_loop(listener); });
  sockaddr_storage far{};
  const auto far_len = static_cast<socklen_t>(to.to_native(&far));
  if (::connect(client, reinterpret_cast<sockaddr*>(&far), far_len) != 0) {
    const std::string why = std::strerror(errno);
    ::close(client);
    return unexpected("the TCP flow cannot connect: " + why);  // ~TcpFlow ends the receiver
  }
  f->sender_ = std::thread([raw = f.get(), client] { raw->send_loop(client); });
  return f;
}

void TcpFlow::send_loop(int fd) {
  const auto deadline = Clock::now() + limit_;
  std::vector<char> block(65536, 'x');
  std::uint64_t sent = 0;
  while (!stopping_ && sent < bytes_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    std::array<pollfd, 2> fds{{{fd, POLLOUT, 0}, {stop_, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 100))) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    if (!fds[0].revents) continue;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes_ - sent));
    const ssize_t n = ::send(fd, block.data(), want, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<std::uint64_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
  }
  ::close(fd);  // the receiver sees the end
}

void TcpFlow::receive_loop(int listener) {
  const auto deadline = Clock::now() + limit_;
  int fd = -1;
  std::vector<char> block(65536);
  while (!stopping_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    std::array<pollfd, 2> fds{{{fd >= 0 ? fd : listener, POLLIN, 0}, {stop_, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 100))) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    if (!fds[0].revents) continue;
    if (fd < 0) {
      fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        // Inherited from the listener already; set again so the flow never runs on the default.
        (void)use_cubic(fd);
        began_ = Clock::now();
      }
      continue;
    }
    const ssize_t n = ::recv(fd, block.data(), block.size(), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n > 0) received_ += static_cast<std::uint64_t>(n);
  }
  ended_ = Clock::now();
  if (fd >= 0) ::close(fd);
  ::close(listener);
}

TcpFlow::Outcome TcpFlow::finish() {
  if (receiver_.joinable()) receiver_.join();
  if (sender_.joinable()) sender_.join();
  return Outcome{received_.load(), std::chrono::duration<double>(ended_ - began_).count()};
}

TcpFlow::Outcome TcpFlow::stop() {
  stopping_ = true;
  if (stop_ >= 0) wake(stop_);
  return finish();
}

TcpFlow::Outcome TcpFlow::wait() { return finish(); }

TcpFlow::~TcpFlow() {
  stop();
  if (stop_ >= 0) ::close(stop_);
}

}  // namespace vantor::netns
