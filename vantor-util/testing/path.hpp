#pragma once
// A path as people have it, between two network namespaces the caller makes here: a
// TUN device in each, and a thread per direction that carries every packet read from
// one into the other. Each direction may add half a round trip, drop a share of
// packets at random, serialise packets at a rate behind a drop-tail buffer (a
// bottleneck), carry a smaller MTU, or drop all UDP (a network that blocks it).
// Userspace, because the kernel here has no netem.
//
//   if (auto why = netns::Path::unavailable()) GTEST_SKIP() << *why;
//   auto path = netns::Path::create({.round_trip_ms = 200});
//   Node a(path->a(), ...);  // sides as netns::Pair's; b's address is path->b().v4
//
// With offloads on (a plain delay) the kernels hand over GSO batches whole and the
// delay applies to each batch; any other impairment turns them off, so that every
// packet is shaped, dropped or refused on its own.
//
// Needs root (namespaces, /dev/net/tun) and iproute2; the namespaces go with the object.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "netns.hpp"
#include "util/result.hpp"

namespace vantor::netns {

enum class Carry { everything, no_udp };

// Puts a TCP socket (or a listener, whose connections inherit it) on Cubic: this
// machine's default controller may be another, and comparisons with QUIC, which runs
// Cubic, must run the same one. False when the kernel has no Cubic.
bool use_cubic(int fd);

struct PathOptions {
  double round_trip_ms = 0;          // added, half each way
  double loss = 0;                   // share dropped each way: 0.01 for 1 %
  int mtu = 1500;                    // of both TUN devices
  std::uint64_t rate_bps = 0;        // each way; 0: as fast as the line goes
  std::size_t buffer_bytes = 65536;  // the bottleneck's queue, with a rate
  int core = -1;                     // the line's threads on this core alone
  Carry carry = Carry::everything;
};

class Path {
 public:
  // Why a path cannot be made here; none when it can.
  static std::optional<std::string> unavailable();
  static Result<std::unique_ptr<Path>, std::string> create(const PathOptions& options = {});
  ~Path();
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;

  const Side& a() const { return a_; }
  const Side& b() const { return b_; }
  std::string b_ip() const { return "10.253.0.2"; }
  const PathOptions& options() const { return opts_; }
  // Packets dropped because the queue was full: the bottleneck's drops with a rate,
  // otherwise a line that could not keep up (not the chosen loss).
  std::uint64_t overflows() const { return overflows_.load(); }
  // IP bytes the line has delivered from a to b, and from b to a: a test waits on these
  // to act while a transfer is crossing, whatever its messages' sizes.
  std::uint64_t carried_to_b() const { return carried_[0].load(); }
  std::uint64_t carried_to_a() const { return carried_[1].load(); }

 private:
  Path() = default;
  void forward(int from, int to, std::uint64_t seed, std::atomic<std::uint64_t>& carried);

  Side a_, b_;
  PathOptions opts_;
  bool offloads_ = false;
  int tun_a_ = -1, tun_b_ = -1, stop_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> overflows_{0};
  std::atomic<std::uint64_t> carried_[2] = {0, 0};
  std::thread ab_, ba_;
};

// 127.0.0.1:<port> inside `inside` leads to `to` (another namespace's address, across a
// path), so that a relay in that namespace keeps the URL its certificate names. Unlike
// LoopbackForward it never blocks: each direction holds at most a few KiB in its
// sockets and its own buffer, as a router hop would, so a slow link stalls only the
// connection and direction it carries. Copies on a thread inside `inside` until the
// object goes.
class HopForward {
 public:
  static Result<std::unique_ptr<HopForward>, std::string> start(const Side& inside, std::uint16_t port,
                                                                SocketAddr to);
  ~HopForward();
  HopForward(const HopForward&) = delete;
  HopForward& operator=(const HopForward&) = delete;

 private:
  HopForward() = default;
  void run();
  int listener_ = -1, stop_ = -1;
  SocketAddr to_;
  std::thread thread_;
};

// A bulk TCP flow from one side to the other (its listener on `to` inside `receiver`),
// both sockets on Cubic, so that a transfer beside it is compared with TCP running the
// same controller (this machine's default is BBR). It ends on its own after `bytes` or
// `limit`, whichever comes first, or when the object goes.
class TcpFlow {
 public:
  struct Outcome {
    std::uint64_t bytes = 0;  // that reached the receiver
    double seconds = 0;       // from the connection to the last byte or the stop
    double bits_per_s() const { return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds : 0; }
  };
  static Result<std::unique_ptr<TcpFlow>, std::string> start(const Side& sender, const Side& receiver, SocketAddr to,
                                                             std::uint64_t bytes, std::chrono::milliseconds limit);
  ~TcpFlow();
  TcpFlow(const TcpFlow&) = delete;
  TcpFlow& operator=(const TcpFlow&) = delete;

  std::uint64_t received() const { return received_.load(); }
  // Ends the flow now (if it still runs) and answers what it moved.
  Outcome stop();
  // Waits for the flow to end on its own.
  Outcome wait();

 private:
  TcpFlow() = default;
  void send_loop(int fd);
  void receive_loop(int listener);
  Outcome finish();
  std::uint64_t bytes_ = 0;
  std::chrono::milliseconds limit_{0};
  int stop_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> received_{0};
  std::chrono::steady_clock::time_point began_, ended_;
  std::thread sender_, receiver_;
};

}  // namespace vantor::netns
