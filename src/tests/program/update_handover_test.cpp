// The restart into a new version, from the new program's side: this test plays the old
// version, holding the instance, and starts the real program with the hand-over.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "desktop/single_instance.hpp"
#include "program/program_env.hpp"
#include "tray/bus_services.hpp"
#include "update_notice/install_tree.hpp"
#include "x11_windows.hpp"

namespace brindlex {
namespace {

using testing::ProgramEnv;
using testing::XClient;
namespace si = desktop::single_instance;
namespace it = update_notice::install_tree;

TEST_F(ProgramEnv, ANewVersionTakesTheInstanceOverAndReportsOnceItIsUp) {
  testing::TestWatcher watcher;  // a tray: closing the window hides it
  ASSERT_TRUE(watcher.owned);
  XClient xc(x.display());
  // The new program gets this process's environment, as it would the old version's. The
  // run's sanitizer settings stay in it, for this program and for every later test's.
  const auto vars = testing::with_sanitizer_env(env());
  ::clearenv();
  for (const auto& v : vars) ::putenv(::strdup(v.c_str()));
  desktop::Env lookup = [vars](std::string_view name) -> std::optional<std::string> {
    for (const auto& v : vars)
      if (v.size() > name.size() && v.compare(0, name.size(), name) == 0 && v[name.size()] == '=')
        return v.substr(name.size() + 1);
    return std::nullopt;
  };

  vantor::rt::Runtime rt(1, 1);
  auto guard = si::acquire(rt, lookup, {"old"});
  ASSERT_TRUE(guard && std::holds_alternative<std::unique_ptr<si::Primary>>(*guard));
  auto& old = std::get<std::unique_ptr<si::Primary>>(*guard);
  std::atomic<int> to_old{0};
  old->serve([&](si::ArgList) { ++to_old; });
  const auto passed = old->handover().hold();
  ASSERT_GE(passed.lock_fd, 0);
  ASSERT_GE(passed.socket_fd, 0);

  // A start while the new version comes up waits in the queue; it neither becomes the
  // instance nor goes to the old version.
  const pid_t early = start("early");
  auto up = it::start_and_confirm(testing::PROGRAM, it::Handover{passed.lock_fd, passed.socket_fd}, std::chrono::seconds(120));
  ASSERT_TRUE(up) << up.error();
  started.push_back(*up);
  EXPECT_EQ(wait_end(early, std::chrono::seconds(60)).code, 0) << log("early");
  ASSERT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); }));

  // Later starts reach the new version, which shows its window again.
  ASSERT_TRUE(watcher.wait_for([&] { return !watcher.items.empty(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(xc.close_main());
  ASSERT_TRUE(XClient::wait_until([&] { return !xc.main_viewable(); }));
  EXPECT_EQ(run_to_end("later").code, 0) << log("later");
  EXPECT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); }));
  EXPECT_EQ(to_old.load(), 0);
}

}  // namespace
}  // namespace brindlex
