// The real program and a tray panel: a panel whose answer to the icon's registration
// arrives at the moment a start without a key store publishes its failure (the window,
// the tray and the quit must all still work, start after start), a panel that comes
// and goes after the start (the page's no-tray banner follows it), and one that answers
// a start at logon only late.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <memory>

#include "program/a11y.hpp"
#include "program/program_env.hpp"
#include "tray/bus_services.hpp"
#include "tray/dbus/status_notifier.hpp"
#include "x11_windows.hpp"

namespace brindlex {
namespace {

using testing::has;
using testing::ProgramEnv;
using testing::XClient;

// A panel that comes after the start, and goes again: the page's no-tray banner follows
// it, as closing the window does.
TEST_F(ProgramEnv, NoTrayBannerFollowsThePanel) {
  const auto bus = open_a11y_bus();
  ASSERT_TRUE(bus) << testing::read_file(home.path / "run/a11y.log");
  const std::string banner = "brindlex has no tray icon on this system.";
  XClient xc(x.display());
  ASSERT_GT(start("first"), 0);
  ASSERT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << log("first");
  std::string page;
  ASSERT_TRUE(page_shows([&](const std::string& p) { return has(p, "Syncing") && has(p, banner); }, page))
      << page << log("first");
  {
    testing::TestWatcher watcher;
    ASSERT_TRUE(watcher.owned);
    ASSERT_TRUE(watcher.wait_for([&] { return !watcher.items.empty(); }, std::chrono::seconds(60))) << log("first");
    EXPECT_TRUE(page_shows([&](const std::string& p) { return has(p, "Syncing") && !has(p, banner); }, page))
        << page << log("first");
  }
  EXPECT_TRUE(page_shows([&](const std::string& p) { return has(p, "Syncing") && has(p, banner); }, page))
      << page << log("first");
}

// A start at logon whose panel takes the registration and does not answer: the window
// shows without waiting out the call's time, and the panel's late answer still gives a
// tray that closing the window hides into.
TEST_F(ProgramEnv, StartAtLogonWithAPanelThatDoesNotAnswerShowsItsWindow) {
  const auto bus = open_a11y_bus();
  ASSERT_TRUE(bus) << testing::read_file(home.path / "run/a11y.log");
  const std::string banner = "brindlex has no tray icon on this system.";
  testing::TestWatcher watcher(false);
  ASSERT_TRUE(watcher.owned);
  XClient xc(x.display());
  const pid_t first = start("first", {"--autostart"});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(watcher.wait_for([&] { return !watcher.items.empty(); }, std::chrono::seconds(60))) << log("first");
  ASSERT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << log("first");
  EXPECT_EQ(log("first").find("the tray watcher refused the icon"), std::string::npos)
      << "the window waited for the registration call to fail:\n" << log("first");
  std::string page;
  EXPECT_TRUE(page_shows([&](const std::string& p) { return has(p, "Syncing") && has(p, banner); }, page))
      << page << log("first");
  // The late answer: the tray is there after all, and closing hides the window.
  EXPECT_EQ(watcher.answer_held(), 1u);
  ASSERT_TRUE(page_shows([&](const std::string& p) { return has(p, "Syncing") && !has(p, banner); }, page))
      << page << log("first");
  ASSERT_TRUE(xc.close_main());
  EXPECT_TRUE(XClient::wait_until([&] { return !xc.main_viewable(); })) << log("first");
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "closing the window ended the program";
}

TEST_F(ProgramEnv, PanelAnswerAtAFailedStartLeavesAWorkingProgram) {
  testing::BareSessionBus bare(home.path);  // no Secret Service: every start fails
  ASSERT_FALSE(bare.address().empty()) << testing::read_file(home.path / "bare-bus.log");
  session_bus = bare.address();
  key_file_env = false;
  // Holds each registration until told. The bus's socket can be there a moment before
  // the bus takes connections: tried again until it does.
  std::unique_ptr<testing::TestWatcher> held;
  for (int i = 0; i < 100 && !(held && held->owned); ++i) {
    if (held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held = std::make_unique<testing::TestWatcher>(false, session_bus);
  }
  ASSERT_TRUE(held->owned);
  auto& watcher = *held;
  XClient xc(x.display());
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "start" + std::to_string(round);
    const auto before = watcher.snapshot(watcher.items).size();
    const pid_t pid = start(name);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(watcher.wait_for([&] { return watcher.items.size() > before; }, std::chrono::seconds(60))) << log(name);
    // The failure is published as it is logged: the panel answers right then.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (log(name).find("the engine did not start") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << log(name);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a short poll, to answer close to the failure
    }
    EXPECT_EQ(watcher.answer_held(), 1u);
    const auto item = watcher.snapshot(watcher.items).back();
    EXPECT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << log(name);
    // The item still answers the panel, so the main loop runs.
    GVariant* status = watcher.property(item.c_str(), tray::dbus::ITEM_PATH, "org.kde.StatusNotifierItem", "Status");
    EXPECT_TRUE(status) << watcher.last_error << log(name);
    if (status) g_variant_unref(status);
    EXPECT_EQ(quit(pid).code, 0) << log(name);
  }
}

}  // namespace
}  // namespace brindlex
