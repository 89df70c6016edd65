#include "netns.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace vantor::netns {

namespace {

std::atomic<int> counter{0};

// Runs a command line; its output when it exits 0.
std::optional<std::string> shell(const std::string& line) {
  FILE* p = ::popen((line + " 2>&1").c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int status = ::pclose(p);
  if (status != 0) return std::nullopt;
  return out;
}

}  // namespace

bool Side::run_inside(const std::function<void()>& fn) const {
  bool entered = false;
  std::thread t([&] {
    const std::string path = "/run/netns/" + ns;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (!ok) return;
    entered = true;
    fn();
  });
  t.join();
  return entered;
}

std::optional<std::string> Side::exec(const std::string& command) const {
  return shell("ip netns exec " + ns + " " + command);
}

bool Side::set_link_up(bool up) const {
  return shell("ip -n " + ns + " link set " + device + (up ? " up" : " down")).has_value();
}

std::optional<std::string> Pair::unavailable() {
  if (::geteuid() != 0) return "network namespace tests need root (they create namespaces and veth pairs)";
  if (!shell("ip -V")) return "network namespace tests need iproute2 (the ip command)";
  return std::nullopt;
}

Result<std::unique_ptr<Pair>, std::string> Pair::create(PairOptions opts) {
  if (auto why = unavailable()) return unexpected(*why);
  std::unique_ptr<Pair> p(new Pair());
  const std::string base = "vtest" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
  p->a_.ns = base + "a";
  p->b_.ns = base + "b";
  p->a_.device = "va" + std::to_string(::getpid() % 100000) + std::to_string(counter.load());
  p->b_.device = "vb" + std::to_string(::getpid() % 100000) + std::to_string(counter.load());
  p->a_.v4 = SocketAddr::v4(10, 251, 0, 1, 0);
  p->b_.v4 = SocketAddr::v4(10, 251, 0, 2, 0);
  p->a_.v6 = *SocketAddr::parse("[fd00:251::1]:0");
  p->b_.v6 = *SocketAddr::parse("[fd00:251::2]:0");
  const auto& a = p->a_;
  const auto& b = p->b_;
  // nodad: the IPv6 addresses are usable at once instead of after duplicate detection.
  const std::string steps[] = {
      "ip netns add " + a.ns,
      "ip netns add " + b.ns,
      "ip link add " + a.device + " netns " + a.ns + " type veth peer name " + b.device + " netns " + b.ns,
      "ip -n " + a.ns + " addr add 10.251.0.1/24 dev " + a.device,
      "ip -n " + b.ns + " addr add 10.251.0.2/24 dev " + b.device,
      "ip -n " + a.ns + " addr add fd00:251::1/64 dev " + a.device + " nodad",
      "ip -n " + b.ns + " addr add fd00:251::2/64 dev " + b.device + " nodad",
      "ip -n " + a.ns + " link set lo up",
      "ip -n " + b.ns + " link set lo up",
      "ip -n " + a.ns + " link set " + a.device + " up",
      "ip -n " + b.ns + " link set " + b.device + " up",
  };
  for (const auto& s : steps) {
    if (!shell(s)) return unexpected("cannot set up the test namespaces: " + s);  // ~Pair removes what was made
  }
  if (opts.mtu > 0) {
    for (const auto* side : {&a, &b}) {
      const std::string s = "ip -n " + side->ns + " link set dev " + side->device + " mtu " + std::to_string(opts.mtu);
      if (!shell(s)) return unexpected("cannot set up the test namespaces: " + s);
    }
  }
  return p;
}

Result<std::unique_ptr<Routed>, std::string> Routed::create(RoutedOptions opts) {
  if (auto why = Pair::unavailable()) return unexpected(*why);
  std::unique_ptr<Routed> p(new Routed());
  const int n = counter++;
  const std::string base = "vtest" + std::to_string(::getpid()) + "n" + std::to_string(n);
  const std::string tag = std::to_string(::getpid() % 100000) + std::to_string(n);
  p->a_.ns = base + "a";
  p->b_.ns = base + "b";
  p->r_.ns = base + "r";
  p->a_.device = "wa" + tag;
  p->b_.device = "wb" + tag;
  p->r_.device = "ws" + tag;
  const std::string r_to_a = "wr" + tag;
  p->a_.v4 = SocketAddr::v4(10, 252, 1, 2, 0);
  p->b_.v4 = SocketAddr::v4(10, 252, 2, 2, 0);
  p->r_.v4 = SocketAddr::v4(10, 252, 2, 1, 0);
  p->a_.v6 = *SocketAddr::parse("[fd00:252:1::2]:0");
  p->b_.v6 = *SocketAddr::parse("[fd00:252:2::2]:0");
  p->r_.v6 = *SocketAddr::parse("[fd00:252:2::1]:0");
  const auto& a = p->a_;
  const auto& b = p->b_;
  const auto& r = p->r_;
  const std::string a_mtu = std::to_string(opts.a_mtu), b_mtu = std::to_string(opts.b_mtu);
  // No duplicate detection for link-local addresses either: until it ends, a first
  // neighbour solicitation across the router can go unanswered for a second.
  const std::string no_dad = " sysctl -q -w net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0";
  const std::string steps[] = {
      "ip netns add " + a.ns,
      "ip netns add " + b.ns,
      "ip netns add " + r.ns,
      "ip netns exec " + a.ns + no_dad,
      "ip netns exec " + b.ns + no_dad,
      "ip netns exec " + r.ns + no_dad,
      "ip netns exec " + r.ns + " sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1",
      "ip link add " + a.device + " netns " + a.ns + " type veth peer name " + r_to_a + " netns " + r.ns,
      "ip link add " + r.device + " netns " + r.ns + " type veth peer name " + b.device + " netns " + b.ns,
      "ip -n " + a.ns + " link set dev " + a.device + " mtu " + a_mtu,
      "ip -n " + r.ns + " link set dev " + r_to_a + " mtu " + a_mtu,
      "ip -n " + r.ns + " link set dev " + r.device + " mtu " + b_mtu,
      "ip -n " + b.ns + " link set dev " + b.device + " mtu " + b_mtu,
      "ip -n " + a.ns + " addr add 10.252.1.2/24 dev " + a.device,
      "ip -n " + r.ns + " addr add 10.252.1.1/24 dev " + r_to_a,
      "ip -n " + r.ns + " addr add 10.252.2.1/24 dev " + r.device,
      "ip -n " + b.ns + " addr add 10.252.2.2/24 dev " + b.device,
      "ip -n " + a.ns + " addr add fd00:252:1::2/64 dev " + a.device + " nodad",
      "ip -n " + r.ns + " addr add fd00:252:1::1/64 dev " + r_to_a + " nodad",
      "ip -n " + r.ns + " addr add fd00:252:2::1/64 dev " + r.device + " nodad",
      "ip -n " + b.ns + " addr add fd00:252:2::2/64 dev " + b.device + " nodad",
      "ip -n " + a.ns + " link set lo up",
      "ip -n " + b.ns + " link set lo up",
      "ip -n " + r.ns + " link set lo up",
      "ip -n " + a.ns + " link set " + a.device + " up",
      "ip -n " + r.ns + " link set " + r_to_a + " up",
      "ip -n " + r.ns + " link set " + r.device + " up",
      "ip -n " + b.ns + " link set " + b.device + " up",
      "ip -n " + a.ns + " route add default via 10.252.1.1",
      "ip -n " + b.ns + " route add default via 10.252.2.1",
      "ip -n " + a.ns + " -6 route add default via fd00:252:1::1",
      "ip -n " + b.ns + " -6 route add default via fd00:252:2::1",
  };
  for (const auto& s : steps) {
    if (!shell(s)) return unexpected("cannot set up the test namespaces: " + s);  // ~Routed removes what was made
  }
  // A veth end has carrier a moment after both ends are up; what is sent before that
  // (the first neighbour solicitation) is lost and tried again only a second later.
  const std::pair<const std::string*, const std::string*> links[] = {
      {&a.ns, &a.device}, {&r.ns, &r_to_a}, {&r.ns, &r.device}, {&b.ns, &b.device}};
  for (int tries = 0;; ++tries) {
    bool up = true;
    for (const auto& [ns, dev] : links) {
      auto shown = shell("ip -n " + *ns + " -o link show dev " + *dev);
      up = up && shown && shown->find("NO-CARRIER") == std::string::npos && shown->find("state UP") != std::string::npos;
    }
    if (up) break;
    if (tries == 100) return unexpected(std::string("the routed test links never came up"));
    ::usleep(20000);
  }
  return p;
}

Routed::~Routed() {
  for (const auto* side : {&a_, &r_, &b_})
    if (!side->ns.empty() && !shell("ip netns del " + side->ns)) std::fprintf(stderr, "could not remove %s\n", side->ns.c_str());
}

Pair::~Pair() {
  // Deleting a namespace takes its end of the veth pair, and with it the other end.
  if (!a_.ns.empty() && !shell("ip netns del " + a_.ns)) std::fprintf(stderr, "could not remove %s\n", a_.ns.c_str());
  if (!b_.ns.empty() && !shell("ip netns del " + b_.ns)) std::fprintf(stderr, "could not remove %s\n", b_.ns.c_str());
}

std::unique_ptr<LoopbackForward> LoopbackForward::start(const Side& inside, std::uint16_t port) {
  std::unique_ptr<LoopbackForward> f(new LoopbackForward());
  f->port_ = port;
  inside.run_inside([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return;
    }
    f->listener_ = fd;
  });
  if (f->listener_ < 0 || ::pipe2(f->stop_, O_CLOEXEC) != 0) return nullptr;
  f->thread_ = std::thread([p = f.get()] { p->run(); });
  return f;
}

LoopbackForward::~LoopbackForward() {
  if (stop_[1] >= 0) {
    const char x = 1;
    if (::write(stop_[1], &x, 1) != 1) std::fprintf(stderr, "could not stop the loopback forward\n");
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, stop_[0], stop_[1]})
    if (fd >= 0) ::close(fd);
}

// Accepts inside the namespace, dials out here, and copies until either side ends.
void LoopbackForward::run() {
  std::vector<std::pair<int, int>> links;  // (inside, outside)
  for (;;) {
    std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (auto& [in, out] : links) {
      fds.push_back({in, POLLIN, 0});
      fds.push_back({out, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    // Only the links polled above have entries in fds; one accepted now waits a round.
    const std::size_t polled = links.size();
    if (fds[1].revents & POLLIN) {
      const int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (in >= 0 && out >= 0 && ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        links.emplace_back(in, out);
      } else {
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
      }
    }
    std::vector<std::pair<int, int>> kept(links.begin() + static_cast<std::ptrdiff_t>(polled), links.end());
    for (std::size_t i = 0; i < polled; ++i) {
      auto [in, out] = links[i];
      bool open = true;
      for (int k = 0; k < 2 && open; ++k) {
        const auto& p = fds[2 + 2 * i + static_cast<std::size_t>(k)];
        if (!p.revents) continue;
        char buf[16384];
        const int from = k == 0 ? in : out;
        const int to = k == 0 ? out : in;
        const ssize_t n = ::recv(from, buf, sizeof(buf), 0);
        if (n <= 0) {
          open = false;
          break;
        }
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) {
            open = false;
            break;
          }
          sent += w;
        }
      }
      if (open) {
        kept.emplace_back(in, out);
      } else {
        ::close(in);
        ::close(out);
      }
    }
    links = std::move(kept);
  }
  for (auto& [in, out] : links) {
    ::close(in);
    ::close(out);
  }
}

}  // namespace vantor::netns
