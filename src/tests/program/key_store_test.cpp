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

TEST_F(ProgramEnv, FirstStartWithoutAKeyStoreCanChooseTheKeyFile) {
  testing::BareSessionBus bare(home.path);
  ASSERT_FALSE(bare.address().empty()) << testing::read_file(home.path / "bare-bus.log");
  session_bus = bare.address();
  key_file_env = false;
  testing::A11yBus bus(home.path / "run", {"DBUS_SESSION_BUS_ADDRESS=" + session_bus, "DISPLAY=" + x.display()});
  ASSERT_FALSE(bus.address().empty()) << testing::read_file(home.path / "run/a11y.log");
  a11y_bus = bus.address();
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
      a11y_bus, home.path,
      [](const std::string& p) {
        return has(p, "brindlex could not open its keys") && has(p, "for headless use set BRINDLEX_KEY_STORE=file") &&
               has(p, "Keep the keys in a private file");
      },
      page))
      << page << log("first");
  EXPECT_FALSE(std::filesystem::exists(keys));

  bool pressed = false;
  for (int i = 0; i < 40 && !pressed; ++i) {
    pressed = testing::press_accessible(a11y_bus, "brindlex", "Keep the keys in a private file", home.path);
    if (!pressed) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(pressed) << testing::read_file(home.path / "a11y-press.err");
  EXPECT_TRUE(page_shows(
      a11y_bus, home.path, [](const std::string& p) { return has(p, "Syncing") && !has(p, "could not open its keys"); },
      page))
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
  EXPECT_TRUE(page_shows(
      a11y_bus, home.path, [](const std::string& p) { return has(p, "Syncing"); }, page))
      << page << log("second");
  EXPECT_FALSE(has(log("second"), "the engine is not available")) << log("second");
  EXPECT_EQ(testing::read_file(keys), key_bytes);
  // Ended here, while its session bus is still up: a bus that goes away first makes GLib
  // raise SIGTERM in the program, and the tear-down's own SIGTERM could then meet a
  // program that has already let go of its handler on the way out.
  EXPECT_EQ(quit(second).code, 0) << log("second");
}

}  // namespace
}  // namespace brindlex
