// Taking the engine out of the way for an update install, and hosting it again after
// an install that failed.
#include <fcntl.h>
#include <sys/file.h>

#include "engine_bridge/bridge.hpp"
#include "engine_bridge/host.hpp"
#include "engine_bridge/update.hpp"
#include "support.hpp"

namespace brindlex::engine_bridge::testing {
namespace {

namespace rt = vantor::rt;

template <class T>
T run(rt::Runtime& r, boost::asio::awaitable<T> task) {
  return rt::block_on(r, std::move(task));
}

bool lock_is_free(const fs::path& state_dir) {
  int fd = ::open((state_dir / "engine.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST(UpdateInstall, ApplyUpdateStopsTheEngineAndInstallFailedHostsItAgain) {
  BridgeEnv env;
  rt::Runtime r{2, 2};
  auto sink = std::make_shared<RecordingSink>();
  auto host = spawn_host(r, env.host_config(), sink);
  ASSERT_TRUE(sink->wait_state(running_embedded));
  auto hooks = apply_bridge(host.bridge);
  EXPECT_EQ(hooks.active_transfers(), std::optional<std::uint32_t>(0));
  EXPECT_FALSE(lock_is_free(env.state_dir()));

  run(r, hooks.install_notice());
  EXPECT_TRUE(lock_is_free(env.state_dir()));
  // The starting snapshot follows the acknowledgement.
  EXPECT_TRUE(sink->wait_state([](const ev::EngineSnapshot& s) { return s.phase == ev::Phase::starting && !s.mode; }));
  // While stopped for the update, requests are dropped: their callers get unavailable.
  EXPECT_EQ(run(r, host.bridge->trust_call(req::Revoke{"x"})).error().kind, TrustCommandError::Kind::unavailable);
  run(r, host.bridge->apply_update());  // acknowledged again at once

  const auto resets = sink->calls().clipboard_reset;
  hooks.install_failed();
  EXPECT_TRUE(sink->wait([&](const RecordingSink::Calls& c) {
    return c.clipboard_reset > resets && !c.states.empty() && running_embedded(c.states.back());
  }));
  run(r, host.bridge->shutdown());
  EXPECT_TRUE(run(r, host.task.finished()));
  EXPECT_TRUE(lock_is_free(env.state_dir()));
}

TEST(UpdateInstall, WithoutABridgeTransfersCountAsRunning) {
  auto hooks = apply_bridge(nullptr);
  EXPECT_FALSE(hooks.active_transfers());
  EXPECT_FALSE(hooks.install_notice);
  EXPECT_FALSE(hooks.install_failed);
}

}  // namespace
}  // namespace brindlex::engine_bridge::testing
