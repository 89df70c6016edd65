// The page inside the real program, read the way an assistive tool reads it: it loads
// from the program's own assets, its status line follows the engine, and a device paired
// with the program's engine shows on the devices screen.
#include <gtest/gtest.h>

#include "program/a11y.hpp"
#include "program/program_env.hpp"
#include "program/second_engine.hpp"
#include "shell/x11_client.hpp"
#include "x11_windows.hpp"

namespace brindlex {
namespace {

using testing::EngineSocket;
using testing::ProgramEnv;
using testing::XClient;

// Polls what the page shows until `pred` holds of it, for a bounded time.
template <class P>
bool page_shows(const std::string& bus, const std::filesystem::path& scratch, P pred, std::string& last) {
  for (int i = 0; i < 240; ++i) {
    last = testing::accessible_texts(bus, "brindlex", scratch);
    if (pred(last)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

bool has(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }

TEST_F(ProgramEnv, PageShowsTheRunningEngineAndAPairedDevice) {
  testing::A11yBus bus(home.path / "run",
                       {"DBUS_SESSION_BUS_ADDRESS=" + testing::private_bus(), "DISPLAY=" + x.display()});
  ASSERT_FALSE(bus.address().empty()) << testing::read_file(home.path / "run/a11y.log");
  a11y_bus = bus.address();

  XClient xc(x.display());
  ASSERT_GT(start("first"), 0);
  ASSERT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << log("first");

  // The status line names the engine's state and where it runs; nothing is paired yet.
  std::string page;
  EXPECT_TRUE(page_shows(
      a11y_bus, home.path,
      [](const std::string& p) {
        return has(p, "Syncing") && has(p, "Engine runs inside this app") && has(p, "No devices paired");
      },
      page))
      << page << log("first");

  // A second engine, paired with the program's over both engines' sockets.
  testing::SecondEngine other;
  ASSERT_TRUE(other.ready());
  vantor::rt::Runtime rt(1, 1);
  EngineSocket program(rt, home.path / "run");
  EngineSocket second(rt, other.run_dir());
  ASSERT_TRUE(program.ok()) << log("first");
  ASSERT_TRUE(second.ok());
  const auto paired = testing::pair_engines(program, second);
  ASSERT_EQ(paired, "") << log("first");

  // The devices screen lists it by the name it chose.
  EXPECT_TRUE(page_shows(
      a11y_bus, home.path,
      [](const std::string& p) { return has(p, "test daemon") && !has(p, "No devices paired"); }, page))
      << page << log("first");
}

// A drop of files whose names are not text beside one that is: the one is sent, and the
// page names each of the others with the reason it was not.
TEST_F(ProgramEnv, ADropNamesEachFileItCannotSend) {
  testing::A11yBus bus(home.path / "run",
                       {"DBUS_SESSION_BUS_ADDRESS=" + testing::private_bus(), "DISPLAY=" + x.display()});
  ASSERT_FALSE(bus.address().empty()) << testing::read_file(home.path / "run/a11y.log");
  a11y_bus = bus.address();
  const auto files = home.path / "drop";
  std::filesystem::create_directories(files / "dir\xFFname");
  std::ofstream(files / "hello.txt") << "hello";
  std::ofstream(files / "bad\xFF\xFEname.txt") << "bad";
  std::ofstream(files / "dir\xFFname" / "inside.txt") << "inside";

  XClient xc(x.display());
  ASSERT_GT(start("first"), 0);
  ASSERT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << log("first");
  testing::SecondEngine other;
  ASSERT_TRUE(other.ready());
  vantor::rt::Runtime rt(1, 1);
  EngineSocket program(rt, home.path / "run");
  EngineSocket second(rt, other.run_dir());
  ASSERT_TRUE(program.ok()) << log("first");
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(testing::pair_engines(program, second), "") << log("first");
  std::string page;
  ASSERT_TRUE(page_shows(
      a11y_bus, home.path, [](const std::string& p) { return has(p, "test daemon") && has(p, "Online"); }, page))
      << page << log("first");

  // Drops are sent from the transfers screen.
  bool pressed = false;
  for (int i = 0; i < 40 && !pressed; ++i) {
    pressed = testing::press_accessible(a11y_bus, "brindlex", "Transfers", home.path);
    if (!pressed) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(pressed) << testing::read_file(home.path / "a11y-press.err");
  ASSERT_TRUE(page_shows(
      a11y_bus, home.path, [](const std::string& p) { return has(p, "No transfers yet."); }, page))
      << page;
  const std::string dir = "file://" + files.string();
  const std::string list = dir + "/bad%FF%FEname.txt\r\n" + dir + "/hello.txt\r\n" + dir + "/dir%FFname/inside.txt\r\n";
  ASSERT_TRUE(brindlex::shell::testing::drop_uri_list(list, "brindlex", x.display().c_str()));
  const std::string reason = "The file\u2019s name, or the name of a folder it is in, is not valid text, so it cannot be sent.";
  EXPECT_TRUE(page_shows(
      a11y_bus, home.path,
      [&](const std::string& p) {
        return has(p, "bad\uFFFD\uFFFDname.txt \u2192 test daemon: " + reason) &&
               has(p, "inside.txt \u2192 test daemon: " + reason);
      },
      page))
      << page << log("first");
  EXPECT_FALSE(has(page, "hello.txt \u2192")) << "the file with a name that is text was sent";
}

}  // namespace
}  // namespace brindlex
