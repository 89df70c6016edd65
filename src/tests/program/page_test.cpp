// The page inside the real program, read the way an assistive tool reads it: it loads
// from the program's own assets, its status line follows the engine, and a device paired
// with the program's engine shows on the devices screen.
#include <gtest/gtest.h>

#include "program/program_env.hpp"
#include "program/second_engine.hpp"
#include "shell/x11_client.hpp"
#include "x11_windows.hpp"

namespace brindlex {
namespace {

using testing::EngineSocket;
using testing::has;
using testing::ProgramEnv;
using testing::XClient;

TEST_F(ProgramEnv, PageShowsTheRunningEngineAndAPairedDevice) {
  const auto bus = open_a11y_bus();
  ASSERT_TRUE(bus) << testing::read_file(home.path / "run/a11y.log");

  XClient xc(x.display());
  ASSERT_GT(start("first"), 0);
  ASSERT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << log("first");

  // The status line names the engine's state and where it runs; nothing is paired yet.
  std::string page;
  EXPECT_TRUE(page_shows(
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
  EXPECT_TRUE(
      page_shows([](const std::string& p) { return has(p, "test daemon") && !has(p, "No devices paired"); }, page))
      << page << log("first");
}

// A drop of files whose names are not text beside one that is: the one is sent, and the
// page names each of the others with the reason it was not.
TEST_F(ProgramEnv, ADropNamesEachFileItCannotSend) {
  const auto bus = open_a11y_bus();
  ASSERT_TRUE(bus) << testing::read_file(home.path / "run/a11y.log");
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
  ASSERT_TRUE(page_shows([](const std::string& p) { return has(p, "test daemon") && has(p, "Online"); }, page))
      << page << log("first");

  // Drops are sent from the transfers screen.
  ASSERT_TRUE(press_on_page("Transfers")) << testing::read_file(home.path / "a11y-press.err");
  ASSERT_TRUE(page_shows([](const std::string& p) { return has(p, "No transfers yet."); }, page)) << page;
  const std::string dir = "file://" + files.string();
  const std::string list = dir + "/bad%FF%FEname.txt\r\n" + dir + "/hello.txt\r\n" + dir + "/dir%FFname/inside.txt\r\n";
  ASSERT_TRUE(brindlex::shell::testing::drop_uri_list(list, "brindlex", x.display().c_str()));
  const std::string reason = "The file\u2019s name, or the name of a folder it is in, is not valid text, so it cannot be sent.";
  EXPECT_TRUE(page_shows(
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
