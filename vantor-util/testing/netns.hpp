#pragma once
// Two network namespaces joined by a veth pair, for tests that need real interfaces
// and multicast without touching the host's network: made by the test, removed when
// the object goes. Needs root (or CAP_SYS_ADMIN and CAP_NET_ADMIN) and iproute2.
//
//   auto pair = netns::Pair::create();
//   if (!pair) GTEST_SKIP() << pair.error();
//   auto rt = pair->a().make([] { return std::make_unique<rt::Runtime>(2, 2); });
//
// Sockets belong to the namespace of the thread that creates them, and new threads
// start in their creator's: make() builds an object on a thread inside the namespace,
// so a Runtime made there runs all its threads, and opens all its sockets, inside it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <cstdint>
#include <thread>

#include "util/result.hpp"
#include "util/socket_addr.hpp"

namespace vantor::netns {

class Side {
 public:
  std::string ns;      // the namespace's name under /run/netns
  std::string device;  // its end of the veth pair
  SocketAddr v4;       // 10.251.0.1 or .2, port 0
  SocketAddr v6;       // fd00:251::1 or ::2, port 0

  // Runs fn on a thread inside the namespace and waits for it; false when the
  // namespace could not be entered (fn did not run).
  bool run_inside(const std::function<void()>& fn) const;
  template <class F>
  auto make(F&& f) const -> decltype(f()) {
    decltype(f()) out{};
    if (!run_inside([&] { out = f(); })) return decltype(f()){};
    return out;
  }
  // Runs a command line inside the namespace (ip netns exec); its output, or none when
  // it failed.
  std::optional<std::string> exec(const std::string& command) const;
  bool set_link_up(bool up) const;
};

// Makes 127.0.0.1:<port> inside the namespace lead to 127.0.0.1:<port> of the namespace
// the caller runs in (a relay on the host's loopback, say), so that the same URL works
// everywhere and stays reachable while the veth link is down. Copies bytes both ways
// on a thread of its own until the object goes.
class LoopbackForward {
 public:
  static std::unique_ptr<LoopbackForward> start(const Side& inside, std::uint16_t port);
  ~LoopbackForward();
  LoopbackForward(const LoopbackForward&) = delete;
  LoopbackForward& operator=(const LoopbackForward&) = delete;

 private:
  LoopbackForward() = default;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  void run();
};

struct PairOptions {
  int mtu = 0;  // of both ends of the veth pair; 0 leaves the kernel's 1,500
};

class Pair {
 public:
  // Why namespaces cannot be made here; none when they can.
  static std::optional<std::string> unavailable();
  static Result<std::unique_ptr<Pair>, std::string> create(PairOptions opts = {});
  ~Pair();
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  const Side& a() const { return a_; }
  const Side& b() const { return b_; }

 private:
  Pair() = default;
  Side a_, b_;
};

// Two sides one router apart, a - router - b, each link with its own MTU, so that a
// path can be narrower than the sender's own interface (the router's ICMP then tells
// the sender). a is 10.252.1.2 and fd00:252:1::2, b 10.252.2.2 and fd00:252:2::2; each
// routes everything through the router, which forwards both families.
struct RoutedOptions {
  int a_mtu = 1500;  // the a - router link
  int b_mtu = 1500;  // the router - b link
};

class Routed {
 public:
  static Result<std::unique_ptr<Routed>, std::string> create(RoutedOptions opts = {});
  ~Routed();
  Routed(const Routed&) = delete;
  Routed& operator=(const Routed&) = delete;

  const Side& a() const { return a_; }
  const Side& b() const { return b_; }
  // The router; its device and addresses are those of its link to b.
  const Side& router() const { return r_; }

 private:
  Routed() = default;
  Side a_, b_, r_;
};

}  // namespace vantor::netns
