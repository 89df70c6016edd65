/*
 * Runs three startup decisions through tables of cases: the log filter, the missing display check
 * and the autostart argument. The first two read variables from an EnvTable built afresh for each
 * case, so the process environment stays untouched. The log filter is state shared by the whole
 * process, so the log test sets it again at its end.
 */
#include <gtest/gtest.h>

#include "desktop/startup.hpp"
#include "support.hpp"
#include "util/log.hpp"

namespace brindlex::desktop {
namespace {

using testing::EnvTable;
using vantor::log::Level;

// One bad directive discards the whole value: with
// "vantor_core::engine=debug,brindlex_desktop=nonsense" the valid first half is dropped too, and
// the result equals the unset case, info on and debug off.
TEST(LogFilter, VariableIsUsedOnlyWhenEveryDirectiveParses) {
  struct Case {
    const char* value;  // nullptr: unset
    bool debug_in_engine;
    bool info_in_engine;
    bool debug_in_desktop;
  } cases[] = {
      {nullptr, false, true, false},
      {"debug", true, true, true},
      {"warn,vantor_core::engine=debug", true, true, false},
      {"vantor_core::engine=debug,brindlex_desktop=nonsense", false, true, false},
      {"debug,=", false, true, false},
      {"\xff\xfe", false, true, false},
      {"error", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? ::testing::PrintToString(std::string(c.value)) : "(unset)");
    EnvTable t;
    if (c.value) t.vars["BRINDLEX_LOG"] = c.value;
    install_logging(t.env());
    EXPECT_EQ(vantor::log::enabled(Level::debug, "vantor_core::engine::pairing_mgr"), c.debug_in_engine);
    EXPECT_EQ(vantor::log::enabled(Level::info, "vantor_core::engine::pairing_mgr"), c.info_in_engine);
    EXPECT_EQ(vantor::log::enabled(Level::debug, "brindlex_desktop::tray"), c.debug_in_desktop);
  }
  // The last case, "error", would otherwise leave info disabled for tests that run later in this
  // process.
  vantor::log::init("info");
}

// An empty value counts as unset, and either variable alone is enough.
TEST(Display, NeitherVariableSetMeansNoDisplay) {
  struct Case {
    const char* display;
    const char* wayland;
    bool missing;
  } cases[] = {
      {nullptr, nullptr, true},
      {"", "", true},
      {":0", nullptr, false},
      {nullptr, "wayland-0", false},
  };
  for (const auto& c : cases) {
    EnvTable t;
    if (c.display) t.vars["DISPLAY"] = c.display;
    if (c.wayland) t.vars["WAYLAND_DISPLAY"] = c.wayland;
    EXPECT_EQ(missing_display(t.env()).has_value(), c.missing);
  }
}

TEST(AutostartArg, OnlyTheExactArgumentAfterTheProgramNameCounts) {
  struct Case {
    std::vector<const char*> argv;
    bool autostart;
  } cases[] = {
      {{"brindlex"}, false},
      {{"brindlex", "--autostart"}, true},
      {{"brindlex", "x", "--autostart"}, true},
      {{"--autostart"}, false},  // the program name itself is never an argument
      {{"brindlex", "--Autostart"}, false},
      {{"brindlex", "--autostart=1"}, false},
      {{"brindlex", "--autostar"}, false},
  };
  for (const auto& c : cases) {
    // The vectors have no closing null pointer, so argc is what bounds the scan.
    EXPECT_EQ(has_autostart_arg(static_cast<int>(c.argv.size()), c.argv.data()), c.autostart);
  }
}

}  // namespace
}  // namespace brindlex::desktop
