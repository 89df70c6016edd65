#pragma once
// Two engines' hubs on one runtime: the dialing side's host answers from memory, the
// accepting side runs the real accept loop on a QUIC endpoint, and a loopback relay
// stands ready for the relayed path.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "engine/accept/accept.hpp"
#include "engine/dialer/dialer.hpp"
#include "session/hub_fixture.hpp"

namespace vantor::dialing_testing {

using session::testing::Device;

// The dial tasks' view of the engine, from memory.
struct MemoryHost final : engine::dialer::DialerHost {
  std::mutex mutex;
  std::vector<store::PeerAddress> rows;
  std::optional<engine::dialer::RelayPlan> plan;
  engine::dialer::Trust trusted = engine::dialer::Trust::trusted;
  std::vector<SocketAddr> successes;
  std::vector<bool> marks;  // every set_dialing call that changed the mark
  bool dialing = false;
  std::atomic<bool> connected{false};
  std::atomic<int> address_reads{0};

  boost::asio::awaitable<engine::dialer::Trust> trust(std::string) override {
    std::lock_guard l(mutex);
    co_return trusted;
  }
  boost::asio::awaitable<std::optional<std::vector<store::PeerAddress>>> peer_addresses(std::string) override {
    std::lock_guard l(mutex);
    ++address_reads;
    co_return rows;
  }
  boost::asio::awaitable<void> record_address_success(std::string, SocketAddr a, std::int64_t) override {
    std::lock_guard l(mutex);
    successes.push_back(a);
    co_return;
  }
  boost::asio::awaitable<std::vector<SocketAddr>> own_addresses() override { co_return std::vector<SocketAddr>{}; }
  boost::asio::awaitable<std::optional<engine::dialer::RelayPlan>> relay_plan(std::string) override {
    std::lock_guard l(mutex);
    if (!plan) co_return std::nullopt;
    engine::dialer::RelayPlan copy;
    for (const auto& t : plan->targets) copy.targets.push_back(t.clone());
    copy.token = plan->token;
    co_return copy;
  }
  bool is_connected(const std::string&) override { return connected.load(); }
  bool set_dialing(const std::string&, bool mark) override {
    std::lock_guard l(mutex);
    if (dialing == mark) return false;
    dialing = mark;
    marks.push_back(mark);
    return true;
  }
  void reload_peers_later(const std::string&) override {}

  std::vector<SocketAddr> successes_now() {
    std::lock_guard l(mutex);
    return successes;
  }
};

// Polls `pred` on the test's thread until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vantor::dialing_testing
