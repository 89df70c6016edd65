#include "netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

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

Result<std::unique_ptr<Pair>, std::string> Pair::create() {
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
  return p;
}

Pair::~Pair() {
  // Deleting a namespace takes its end of the veth pair, and with it the other end.
  if (!a_.ns.empty() && !shell("ip netns del " + a_.ns)) std::fprintf(stderr, "could not remove %s\n", a_.ns.c_str());
  if (!b_.ns.empty() && !shell("ip netns del " + b_.ns)) std::fprintf(stderr, "could not remove %s\n", b_.ns.c_str());
}

}  // namespace vantor::netns
