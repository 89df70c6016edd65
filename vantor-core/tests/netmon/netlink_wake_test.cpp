#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include "engine/network_monitor.hpp"
#include "netns.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace vantor::engine::netmon {
namespace {

using namespace std::chrono_literals;

// The poll waits an hour: within the test only the kernel's change notification can
// make the monitor look again. The waits below are bounds, not expectations.
TEST(NetworkMonitorNetlink, AddressChangesWakeTheMonitorBeforeThePoll) {
  auto made = netns::Pair::create();
  if (!made) GTEST_SKIP() << made.error();
  const auto& side = (*made)->a();
  // Wait until the kernel is done with the link's own fe80:: address (duplicate
  // detection keeps it tentative for about 2 s): the only changes the monitor sees
  // below are then the test's.
  std::optional<std::string> link_local;
  for (int i = 0; i < 500; ++i) {
    link_local = side.exec("ip -6 addr show dev " + side.device + " scope link");
    ASSERT_TRUE(link_local);
    if (link_local->find("fe80:") != std::string::npos && link_local->find("tentative") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(link_local->find("fe80:"), std::string::npos) << *link_local;
  ASSERT_EQ(link_local->find("tentative"), std::string::npos) << *link_local;
  // Its threads, and so the netlink socket and getifaddrs, are inside the namespace.
  auto runtime = side.make([] { return std::make_unique<rt::Runtime>(2, 2); });
  ASSERT_TRUE(runtime);
  auto notices = rt::Inbox<Changed>::unbounded(runtime->executor());
  auto ready = std::make_shared<std::promise<void>>();
  auto watching = ready->get_future();
  auto task = rt::spawn(runtime->executor(),
                        run(std::chrono::hours(1), net::make_local_interface_source(), notices,
                            [ready] { ready->set_value(); }),
                        "network monitor");
  ASSERT_EQ(watching.wait_for(30s), std::future_status::ready);

  auto next_notice = [&] {
    return rt::block_on(*runtime, rt::receive_until(*notices, rt::Clock::now() + std::chrono::seconds(30)));
  };
  const std::string address = "10.251.9.1/24 dev " + side.device;
  const struct {
    const char* what;
    std::string command;
  } steps[] = {
      {"address added", "ip addr add " + address},
      {"address removed", "ip addr del " + address},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(side.exec(s.command));
    auto got = next_notice();
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
    EXPECT_FALSE(notices->try_receive());  // one notice per change
  }
  // Aborting ends the monitor, netlink reader and all.
  task.abort();
  for (int i = 0; i < 3000 && !task.is_finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(task.is_finished());
}

}  // namespace
}  // namespace vantor::engine::netmon
