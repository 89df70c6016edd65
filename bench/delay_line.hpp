#pragma once
// A path with a chosen round trip between two network namespaces the bench makes: a TUN
// device in each, and a thread per direction that holds every packet read from one for
// half the added round trip before writing it into the other, dropping a share of them
// when asked. Userspace, because the kernel here has no netem. With offloads on, the
// kernels hand over GSO batches whole (the delay applies to each batch); a lossy path
// turns offloads off so that every packet is dropped, or not, on its own.
//
//   auto path = bench::DelayPath::create(5.0, 0.0);  // 5 ms added, no loss
//   path->a().run_inside(...); ... 10.253.N.2 is b's address
//
// Needs root (namespaces, /dev/net/tun) and iproute2; the namespaces go with the object.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "netns.hpp"
#include "util/result.hpp"

namespace bench {

class DelayPath {
 public:
  // round_trip_ms is added to the path's round trip (half each way); loss is the share
  // of packets dropped in each direction (0.001 for 0.1 %). With a core, the line's
  // threads run on that core alone.
  static vantor::Result<std::unique_ptr<DelayPath>, std::string> create(double round_trip_ms, double loss,
                                                                         int core = -1);
  ~DelayPath();
  DelayPath(const DelayPath&) = delete;
  DelayPath& operator=(const DelayPath&) = delete;

  const vantor::netns::Side& a() const { return a_; }
  const vantor::netns::Side& b() const { return b_; }
  std::string b_ip() const { return b_ip_; }
  double round_trip_ms() const { return round_trip_ms_; }
  double loss() const { return loss_; }
  // Packets the line dropped because its queue was full (not the chosen loss).
  std::uint64_t overflows() const { return overflows_.load(); }

 private:
  DelayPath() = default;
  void forward(int from, int to, std::uint64_t seed);

  vantor::netns::Side a_, b_;
  std::string b_ip_;
  double round_trip_ms_ = 0, loss_ = 0;
  bool offloads_ = false;
  int tun_a_ = -1, tun_b_ = -1, stop_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> overflows_{0};
  std::thread ab_, ba_;
};

}  // namespace bench
