// The real program on a session without any Secret Service: the first start ends on the
// failure page, which names the engine's reason and offers the key file; choosing it
// starts the engine on a private key file, and later starts keep using that file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "program/a11y.hpp"
#include "program/program_env.hpp"
#include "x11_windows.hpp"

namespace brindlex {
namespace {

using testing::has;
using testing::ProgramEnv;
using testing::XClient;

TEST_F(ProgramEnv, FirstStartWithoutAKeyStoreCanChooseTheKeyFile) {
  testing::BareSessionBus bare(home.path);
  ASSERT_FALSE(bare.address().empty()) << testing::read_file(home.path / "bare-bus.log");
  session_bus = bare.address();
  key_file_env = false;
  const auto bus = open_a11y_bus();
  ASSERT_TRUE(bus) << testing::read_file(home.path / "run/a11y.log");
  const auto config = home.path / "config/brindlex/config.toml";
  const auto keys = home.path / "data/brindlex/keys.cbor";
  const std::string config_before = testing::read_file(config);

  XClient xc(x.display());
  const pid_t first = start("first");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << log("first");

  // The failure page, with the engine's own reason and the way out.
  std::string page;
  ASSERT_TRUE(page_shows(
      [](const std::string& p) {
        return has(p, "brindlex could not open its keys") && has(p, "for headless use set BRINDLEX_KEY_STORE=file") &&
               has(p, "Keep the keys in a private file");
      },
      page))
      << page << log("first");
  EXPECT_FALSE(std::filesystem::exists(keys));

  ASSERT_TRUE(press_on_page("Keep the keys in a private file")) << testing::read_file(home.path / "a11y-press.err");
  EXPECT_TRUE(
      page_shows([](const std::string& p) { return has(p, "Syncing") && !has(p, "could not open its keys"); }, page))
      << page << log("first");

  EXPECT_EQ(testing::read_file(config), "key_store = \"file\"\n" + config_before);
  struct stat st {};
  ASSERT_EQ(::stat(keys.c_str(), &st), 0) << log("first");
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string key_bytes = testing::read_file(keys);

  // Without a tray, closing the window quits; the next start goes straight to the file.
  ASSERT_TRUE(xc.close_main());
  ASSERT_EQ(wait_end(first, std::chrono::seconds(60)).code, 0) << log("first");
  const pid_t second = start("second");
  ASSERT_GT(second, 0);
  ASSERT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << log("second");
  EXPECT_TRUE(page_shows([](const std::string& p) { return has(p, "Syncing"); }, page)) << page << log("second");
  EXPECT_FALSE(has(log("second"), "the engine is not available")) << log("second");
  EXPECT_EQ(testing::read_file(keys), key_bytes);
  // Ended here, while its session bus is still up: a bus that goes away first makes GLib
  // raise SIGTERM in the program, and the tear-down's own SIGTERM could then meet a
  // program that has already let go of its handler on the way out.
  EXPECT_EQ(quit(second).code, 0) << log("second");
}

}  // namespace
}  // namespace brindlex
