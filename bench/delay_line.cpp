#include "delay_line.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
std::atomic<int> counter{0};

// Bytes the line holds per direction before it drops: deep enough for the bandwidth-delay
// product of a few GB/s at 5 ms, so only a line that cannot keep up overflows.
constexpr std::size_t QUEUE_CAP = 32u << 20;
// virtio_net_hdr (its header cannot be included from C++): flags, gso type, 4 lengths.
constexpr int VNET_HDR = 10;
constexpr std::size_t MAX_PACKET = 65536 + VNET_HDR;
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

}  // namespace

vantor::Result<std::unique_ptr<DelayPath>, std::string> DelayPath::create(double round_trip_ms, double loss,
                                                                         int core) {
  if (::geteuid() != 0) return vantor::unexpected(std::string("the delay line needs root"));
  std::unique_ptr<DelayPath> p(new DelayPath());
  p->round_trip_ms_ = round_trip_ms;
  p->loss_ = loss;
  p->offloads_ = loss <= 0;
  const std::string base = "vdl" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
  p->a_.ns = base + "a";
  p->b_.ns = base + "b";
  p->a_.device = "dla";
  p->b_.device = "dlb";
  p->a_.v4 = vantor::SocketAddr::v4(10, 253, 0, 1, 0);
  p->b_.v4 = vantor::SocketAddr::v4(10, 253, 0, 2, 0);
  p->b_ip_ = "10.253.0.2";
  for (auto* s : {&p->a_, &p->b_}) {
    if (!shell("ip netns add " + s->ns)) {
      const std::string failed = s->ns;
      s->ns.clear();  // not ours to remove
      return vantor::unexpected("cannot make namespace " + failed);
    }
  }
  p->a_.run_inside([&] { p->tun_a_ = open_tun("dla", p->offloads_); });
  p->b_.run_inside([&] { p->tun_b_ = open_tun("dlb", p->offloads_); });
  if (p->tun_a_ < 0 || p->tun_b_ < 0) return vantor::unexpected(std::string("cannot open the TUN devices"));
  // A long transmit queue: the kernel drops what the tun's queue cannot take, which
  // would be loss the line did not choose.
  const std::string steps[] = {
      "ip -n " + p->a_.ns + " link set lo up",
      "ip -n " + p->b_.ns + " link set lo up",
      "ip -n " + p->a_.ns + " addr add 10.253.0.1 peer 10.253.0.2 dev dla",
      "ip -n " + p->b_.ns + " addr add 10.253.0.2 peer 10.253.0.1 dev dlb",
      "ip -n " + p->a_.ns + " link set dla txqueuelen 20000 up",
      "ip -n " + p->b_.ns + " link set dlb txqueuelen 20000 up",
  };
  for (const auto& s : steps)
    if (!shell(s)) return vantor::unexpected("cannot set up the delay line: " + s);
  p->stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->stop_ < 0) return vantor::unexpected(std::string("eventfd failed"));
  p->ab_ = std::thread([raw = p.get()] { raw->forward(raw->tun_a_, raw->tun_b_, 0x9E3779B97F4A7C15ULL); });
  p->ba_ = std::thread([raw = p.get()] { raw->forward(raw->tun_b_, raw->tun_a_, 0xD1B54A32D192ED03ULL); });
  if (core >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    for (auto* t : {&p->ab_, &p->ba_})
      if (::pthread_setaffinity_np(t->native_handle(), sizeof set, &set) != 0)
        return vantor::unexpected("cannot pin the delay line to core " + std::to_string(core));
  }
  return p;
}

DelayPath::~DelayPath() {
  stopping_ = true;
  if (stop_ >= 0) {
    const std::uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) != sizeof one) std::fprintf(stderr, "could not stop the delay line\n");
  }
  if (ab_.joinable()) ab_.join();
  if (ba_.joinable()) ba_.join();
  for (int fd : {tun_a_, tun_b_, stop_})
    if (fd >= 0) ::close(fd);
  for (const auto& ns : {a_.ns, b_.ns})
    if (!ns.empty() && !shell("ip netns del " + ns)) std::fprintf(stderr, "could not remove %s\n", ns.c_str());
}

void DelayPath::forward(int from, int to, std::uint64_t seed) {
  ::prctl(PR_SET_TIMERSLACK, 1UL);  // the line's timing is its point
  const auto half = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(round_trip_ms_ / 2));
  // Drop threshold on a 64-bit xorshift draw.
  const std::uint64_t drop_below =
      loss_ <= 0 ? 0 : static_cast<std::uint64_t>(loss_ * static_cast<double>(UINT64_MAX));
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
  while (!stopping_) {
    auto now = Clock::now();
    while (!queue.empty() && queue.front().due <= now) {
      auto& h = queue.front();
      if (::write(to, h.bytes.data(), h.len) < 0 && errno != EAGAIN) {
        // A device going away at the end; nothing else fails a TUN write.
      }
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
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      if (drop_below && x < drop_below) {
        spare.push_back(std::move(buf));
        continue;
      }
      if (held_bytes + static_cast<std::size_t>(n) > QUEUE_CAP) {
        ++overflows_;
        spare.push_back(std::move(buf));
        continue;
      }
      held_bytes += static_cast<std::size_t>(n);
      queue.push_back(Held{now + half, std::move(buf), static_cast<std::size_t>(n)});
    }
  }
}

}  // namespace bench
