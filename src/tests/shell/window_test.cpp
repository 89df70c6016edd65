// Window `main` under a private X server and session bus: the page from a test asset
// table, commands through the real channel to a fake handler, events back.
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "../../../vantor-core/tests/clipboard_x11/xvfb.hpp"
#include "x11_client.hpp"
#include "session_bus.hpp"
#include "shell/shell.hpp"
#include "util/log.hpp"
#ifdef BRINDLEX_HAVE_WEB_ASSETS
#include "shell/web_assets.hpp"
#endif

namespace brindlex::shell {
const AssetTable& test_assets();

namespace {
using namespace std::chrono_literals;

// One X server and bus for the process: GTK connects once and keeps its display.
std::string start_desktop() {
  static vantor::clipboard::testing::Xvfb* xvfb = nullptr;
  static vantor::testing::PrivateSessionBus* bus = nullptr;
  static std::string why;
  if (xvfb) return why;
  if (!vantor::clipboard::testing::on_path("Xvfb")) return why = "Xvfb is not installed";
  xvfb = new vantor::clipboard::testing::Xvfb({"-screen", "0", "1280x800x24"});
  if (xvfb->display().empty()) return why = "Xvfb did not start";
  bus = new vantor::testing::PrivateSessionBus;
  if (auto w = bus->start(); !w.empty()) return why = w;
  ::setenv("DISPLAY", xvfb->display().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus started behind the tests' back
  std::atexit([] {
    delete xvfb;
    // A daemon that outlived us would linger until the machine stops; GLib would end
    // the process with SIGTERM when the bus it holds goes, unless told not to.
    if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(c, FALSE);
      g_object_unref(c);
    }
    delete bus;
  });
  return why;
}

class FakeCommands : public CommandHandler {
 public:
  ~FakeCommands() override {
    for (auto& t : threads_) t.join();
  }
  void invoke(std::string name, Json args, CommandReply reply) override {
    {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(name, args);
    }
    if (name == "app_version") {
      reply(Json("0.8.6"));
      if (ready_when_version && !ready.exchange(true)) shell->request_exit(0);
    } else if (name == "engine_snapshot") {
      // Answered from another thread, as the real commands do.
      threads_.emplace_back([reply, args] { reply(Json({{"echo", args}})); });
    } else if (name == "peer_revoke") {
      reply(vantor::unexpected(Json({{"error", "notFound"}})));
    } else if (name == "engine_retry") {
      // dropped without an answer
    } else {
      reply(Json(nullptr));
    }
  }
  std::vector<std::pair<std::string, Json>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  Shell* shell = nullptr;
  bool ready_when_version = true;
  std::atomic<bool> ready{false};

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> calls_;
  std::vector<std::thread> threads_;
};

// The loop until something asks it to end; a stuck test ends with 99 instead of hanging.
int run_bounded(Shell& shell) {
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(50ms);
    if (!done) shell.request_exit(99);
  });
  const int rc = shell.run();
  done = true;
  watchdog.join();
  return rc;
}

// `body` runs as an async function in the page; `until(f)` polls f a bounded number of times.
vantor::Result<Json, std::string> eval(Shell& shell, const std::string& body) {
  std::optional<vantor::Result<std::string, std::string>> out;
  const std::string prelude =
      "const until = async (f) => { for (let i = 0; i < 400; i++) { const v = f(); if (v) return v;"
      " await new Promise((r) => setTimeout(r, 25)); } return null; };\n";
  shell.run_script(prelude + body, [&](vantor::Result<std::string, std::string> r) {
    out = std::move(r);
    shell.request_exit(0);
  });
  if (run_bounded(shell) != 0 || !out) return vantor::unexpected(std::string("no answer from the page"));
  if (!*out) return vantor::unexpected(out->error());
  return Json::parse(**out);
}

// The page's objects come back in the page's own key order.
nlohmann::json unordered(const Json& j) { return nlohmann::json::parse(j.dump()); }

class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = start_desktop(); !why.empty()) GTEST_SKIP() << why;
    Options o;
    o.assets = &assets();
    o.commands = &fake_;
    o.content_security_policy = policy();
    o.icon = WindowIcon{std::vector<std::uint8_t>(16 * 16 * 4, 0x80), 16, 16};
    o.on_close_requested = [this] {
      if (shell_) shell_->request_exit(0);
      return close_decision_;
    };
    o.on_files_dropped = [this](std::vector<std::string> paths) {
      drops_.push_back(std::move(paths));
      shell_->request_exit(0);
    };
    o.on_theme_changed = [this] {
      ++theme_changes_;
      shell_->request_exit(0);
    };
    o.on_exit_requested = [this](int code) {
      exits_.push_back(code);
      return ExitDecision::proceed;
    };
    auto made = Shell::create(std::move(o));
    ASSERT_TRUE(made) << made.error();
    shell_ = std::move(*made);
    fake_.shell = shell_.get();
    ASSERT_EQ(run_bounded(*shell_), 0) << "the page never called in";
    exits_.clear();
  }
  virtual const AssetTable& assets() { return test_assets(); }
  // The test page has frames; the product's policy has none.
  // ('self' means nothing to a sandboxed frame's opaque origin, hence the scheme source.)
  virtual std::string policy() {
    return "default-src 'none'; script-src 'self' brindlex:; style-src 'self'; frame-src 'self'; connect-src 'none'";
  }

  Json run(const std::string& body) {
    auto got = eval(*shell_, body);
    EXPECT_TRUE(got) << got.error();
    return got ? *got : Json();
  }

  FakeCommands fake_;
  std::unique_ptr<Shell> shell_;
  CloseDecision close_decision_ = CloseDecision::hide;
  std::vector<int> exits_;
  std::vector<std::vector<std::string>> drops_;
  int theme_changes_ = 0;
};

TEST_F(ShellWindow, CreatedHiddenAndShownOnRequest) {
  EXPECT_EQ(shell_->main_window_visible(), std::optional<bool>(false));
  EXPECT_TRUE(shell_->show_main_window());
  run("return true;");  // one round through the loop carries the posted requests
  EXPECT_EQ(shell_->main_window_visible(), std::optional<bool>(true));
  for (int i = 0; i < 50 && shell_->main_window_focused() != std::optional<bool>(true); ++i) run("return true;");
  EXPECT_EQ(shell_->main_window_focused(), std::optional<bool>(true));
  const auto facts = testing::window_facts();
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->width, 1120);
  EXPECT_EQ(facts->height, 720);
  EXPECT_EQ(facts->min_width, 720);
  EXPECT_EQ(facts->min_height, 480);
  EXPECT_EQ(facts->icon_width, 16);
  EXPECT_EQ(facts->icon_height, 16);
}

TEST_F(ShellWindow, CommandsPassTheChannelAndRepliesComeBack) {
  const Json got = run(R"JS(
    return {
      thread: await invoke('engine_snapshot', { x: [1, 'ü'] }),
      rejected: await invoke('peer_revoke', { peerId: 'p' }),
      dropped: await invoke('engine_retry'),
      shell: await invoke('plugin:event|listen', { event: 'engine-state' }),
      unlisted: await invoke('plugin:notification|notify', {}),
      duplicate: await postRaw('{"command":"tray_status","command":"app_quit","args":{}}'),
      shape: await postRaw('{"command":"app_quit"}'),
    };)JS");
  EXPECT_EQ(got["thread"], Json::parse(R"({"ok":{"echo":{"x":[1,"ü"]}}})"));
  EXPECT_EQ(got["rejected"], Json::parse(R"({"err":{"error":"notFound"}})"));
  EXPECT_EQ(got["dropped"], Json::parse(R"({"err":"the command ended without an answer"})"));
  EXPECT_EQ(got["shell"], Json::parse(R"({"ok":null})"));
  EXPECT_EQ(got["unlisted"], Json::parse(R"({"err":"Command plugin:notification|notify not allowed by ACL"})"));
  EXPECT_EQ(got["duplicate"], Json::parse(R"({"err":"invalid command message: duplicate key \"command\""})"));
  EXPECT_EQ(got["shape"]["err"].get<std::string>().rfind("invalid command message", 0), 0u);
  std::vector<std::string> seen;
  for (const auto& [name, args] : fake_.calls()) seen.push_back(name);
  EXPECT_EQ(seen, (std::vector<std::string>{"app_version", "engine_snapshot", "peer_revoke", "engine_retry"}));
}

TEST_F(ShellWindow, FramesOtherThanTheTopDocumentAreRefused) {
    // Shown: WebKit slows the timers of a hidden page down.
  shell_->show_main_window();
  vantor::log::init("info,brindlex_desktop::shell=debug");
  std::mutex m;
  std::vector<std::string> origins;
  vantor::log::Observer watch([&](const vantor::log::Record& r) {
    if (r.message != "command refused") return;
    std::lock_guard lock(m);
    for (const auto& [k, v] : r.fields)
      if (k == "origin") origins.push_back(v);
  });
  const Json got = run("return await until(() => window.frameResults.same && window.frameResults.foreign"
                       " && window.frameResults);");
  const Json refused = Json::parse(R"({"err":"Command app_version not allowed by ACL"})");
  EXPECT_EQ(got["same"], refused);     // our origin, but not the top frame
  EXPECT_EQ(got["foreign"], refused);  // a sandboxed frame: an opaque origin
  for (const auto& [name, args] : fake_.calls()) EXPECT_FALSE(args.contains("frame")) << args.dump();
  std::lock_guard lock(m);
  std::sort(origins.begin(), origins.end());
  EXPECT_EQ(origins, (std::vector<std::string>{"brindlex://app", "null"}));
}

TEST_F(ShellWindow, NavigationAwayAndNewWindowsAreRefused) {
  std::atomic<int> refusals{0};
  vantor::log::Observer watch([&](const vantor::log::Record& r) {
    if (r.message == "navigation refused") ++refusals;
  });
  const char* targets[] = {"http://example.invalid/", "about:blank", "brindlex://other/index.html",
                           "brindlex://app:8080/index.html"};
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    const int before = refusals;
    run(std::string("location.href = '") + target + "'; return true;");
    // The refusal happens in this process after the page moved on; a few rounds of the loop see it.
    for (int i = 0; i < 100 && refusals == before; ++i) run("return true;");
    EXPECT_EQ(refusals.load(), before + 1);
  }
  EXPECT_EQ(run("return window.open('brindlex://app/') === null;"), Json(true));
  const Json after = run("return [location.href, await invoke('tray_status')];");
  EXPECT_EQ(after, Json::parse(R"(["brindlex://app/index.html", {"ok": null}])"));
}

TEST_F(ShellWindow, RequestsForOtherOriginsFail) {
  // The test policy lets scripts come from any host of our scheme, so the other host
  // reaches the scheme handler, which refuses it; http is stopped by the policy.
  const Json got = run(R"JS(
    const load = (src) => new Promise((resolve) => {
      const s = document.createElement('script');
      s.onload = () => resolve('loaded');
      s.onerror = () => resolve('refused');
      s.src = src;
      document.head.append(s);
    });
    let http;
    try { await fetch('http://example.invalid/'); http = 'loaded'; } catch { http = 'refused'; }
    return { ours: await load('brindlex://app/assets/test.js?again'), other: await load('brindlex://other/assets/test.js'),
             http };)JS");
  EXPECT_EQ(unordered(got), unordered(Json::parse(R"({"ours":"loaded","other":"refused","http":"refused"})")));
}

TEST_F(ShellWindow, EmittedEventsArriveAsDomEvents) {
  const Json payload = {{"n", 1}, {"text", "ü \u2028 </script>"}, {"list", Json::array()}};
  shell_->emit("test-event", payload);
  shell_->emit("other-event", Json(2));
  const Json got = run("return await until(() => window.events.length > 0 && window.events);");
  EXPECT_EQ(unordered(got), unordered(Json::array({payload})));
}

TEST_F(ShellWindow, CloseButtonHidesWhenTheProgramSaysSo) {
  shell_->show_main_window();
  run("return true;");
  ASSERT_TRUE(testing::press_close_button());
  ASSERT_EQ(run_bounded(*shell_), 0);  // ends when the close request arrives
  EXPECT_EQ(shell_->main_window_visible(), std::optional<bool>(false));
  EXPECT_TRUE(shell_->show_main_window());
  run("return true;");
  EXPECT_EQ(shell_->main_window_visible(), std::optional<bool>(true));
}

TEST_F(ShellWindow, ClosingTheWindowRequestsExit) {
  close_decision_ = CloseDecision::close;
  shell_->show_main_window();
  run("return true;");
  exits_.clear();
  ASSERT_TRUE(testing::press_close_button());
  ASSERT_EQ(run_bounded(*shell_), 0);
  EXPECT_EQ(shell_->main_window_visible(), std::nullopt);
  EXPECT_FALSE(shell_->show_main_window());
  EXPECT_EQ(exits_, std::vector<int>({0, 0}));  // the test's own request, then the shell's
}

TEST_F(ShellWindow, FilesDroppedFromAnotherProgramArriveAsPaths) {
  shell_->show_main_window();
  run("return true;");
  // A file manager's list: two local files, one name that is not UTF-8, one remote file.
  const std::string list = "file:///tmp/a.txt\r\nfile:///tmp/b%20c.pdf\r\nfile:///tmp/%FF\r\nfile://nas/x\r\n";
  std::atomic<bool> finished{false};
  std::thread file_manager([&] { finished = testing::drop_uri_list(list); });
  const int rc = run_bounded(*shell_);
  file_manager.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(finished);
  EXPECT_EQ(drops_, (std::vector<std::vector<std::string>>{{"/tmp/a.txt", "/tmp/b c.pdf", "/tmp/\xFF"}}))
      << "a name that is not text is kept, for the send to name it";
  EXPECT_EQ(run("return window.dropSeen === true;"), Json(false));  // the page never saw it
}

TEST_F(ShellWindow, FolderChooserAnswersOnceWhenDismissed) {
  shell_->show_main_window();
  std::vector<std::optional<std::string>> answers;
  choose_folder(*shell_, "Pick a test folder", [&](std::optional<std::string> folder) {
    answers.push_back(std::move(folder));
    shell_->request_exit(0);
  });
  // Until the chooser is there to dismiss, however long it takes to come (the run's
  // own watchdog bounds the wait).
  std::atomic<bool> stop{false};
  std::thread dismiss([&] {
    while (!stop && !testing::press_close_button("Pick a test folder")) std::this_thread::sleep_for(50ms);
  });
  EXPECT_EQ(run_bounded(*shell_), 0);
  stop = true;
  dismiss.join();
  EXPECT_EQ(answers, std::vector<std::optional<std::string>>{std::nullopt});
}

TEST_F(ShellWindow, ThemeIsReadFromTheWindowAndChangesAreReported) {
  if (std::getenv("GTK_THEME")) GTEST_SKIP() << "GTK_THEME fixes the theme";
  shell_->show_main_window();
  run("return true;");
  EXPECT_EQ(shell_->main_window_theme(), std::optional<WindowTheme>(WindowTheme::light));
  GtkSettings* settings = gtk_settings_get_default();
  for (const auto& [prefer_dark, want] : {std::pair<gboolean, WindowTheme>{TRUE, WindowTheme::dark}, std::pair<gboolean, WindowTheme>{FALSE, WindowTheme::light}}) {
    const int before = theme_changes_;
    g_object_set(settings, "gtk-application-prefer-dark-theme", prefer_dark, nullptr);
    EXPECT_EQ(run_bounded(*shell_), 0);
    EXPECT_EQ(theme_changes_, before + 1);
    EXPECT_EQ(shell_->main_window_theme(), std::optional<WindowTheme>(want));
  }
}

TEST_F(ShellWindow, FileChooserHasWindowMainAsOwnerOnlyWhileItIsShown) {
  struct Case {
    const char* title;
    bool window_shown;
    bool files;
    bool owned;
  };
  // Shown first, then closed to the tray as a user does before sending from the tray.
  const Case cases[] = {
      {"Pick files, window shown", true, true, true},
      {"Pick files, window hidden", false, true, false},
      {"Pick a folder, window hidden", false, false, true},
  };
  shell_->show_main_window();
  run("return true;");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    if (!c.window_shown && shell_->main_window_visible() == std::optional<bool>(true)) {
      ASSERT_TRUE(testing::press_close_button());
      ASSERT_EQ(run_bounded(*shell_), 0);
    }
    ASSERT_EQ(shell_->main_window_visible(), std::optional<bool>(c.window_shown));
    int answers = 0;
    auto answered = [&] {
      ++answers;
      shell_->request_exit(0);
    };
    if (c.files)
      choose_files(*shell_, c.title, [&](std::vector<std::string>) { answered(); });
    else
      choose_folder(*shell_, c.title, [&](std::optional<std::string>) { answered(); });
    std::optional<bool> owned;
    std::atomic<bool> stop{false};
    // Both waits last until the chooser is there; the run's watchdog bounds them.
    std::thread look([&] {
      while (!stop && !owned) {
        owned = testing::has_owner(c.title);
        if (!owned) std::this_thread::sleep_for(50ms);
      }
      while (!stop && !testing::press_close_button(c.title)) std::this_thread::sleep_for(50ms);
    });
    EXPECT_EQ(run_bounded(*shell_), 0);
    stop = true;
    look.join();
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(owned, std::optional<bool>(c.owned));
  }
}

#ifdef BRINDLEX_HAVE_WEB_ASSETS
class RealPage : public ShellWindow {
 protected:
  const AssetTable& assets() override { return web_assets(); }
  std::string policy() override { return std::string(CONTENT_SECURITY_POLICY); }
};

TEST_F(RealPage, LoadsItsHashedScriptUnderThePolicyHeader) {
  std::string script;
  for (const auto& a : web_assets().files)
    if (a.content_type.starts_with("text/javascript")) script = "brindlex://app" + std::string(a.path);
  const Json got = run(R"JS(
    const mounted = await until(() => document.getElementById('app').children.length > 0);
    let policy = null;
    document.addEventListener('securitypolicyviolation', (e) => { policy = e.originalPolicy; });
    const s = document.createElement('script');
    s.textContent = 'window.inlineRan = true;';
    document.head.append(s);
    await until(() => policy);
    return { mounted: !!mounted, inline: window.inlineRan === true, policy,
             script: document.querySelector('script[type=module]').src };)JS");
  EXPECT_EQ(got["mounted"], Json(true));
  EXPECT_EQ(got["inline"], Json(false));
  EXPECT_EQ(got["policy"], Json(policy_with_hashes(CONTENT_SECURITY_POLICY, web_assets())));
  EXPECT_EQ(got["script"], Json(script));
}
#endif

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRINDLEX_THREAD_SANITIZER 1
#endif
#endif

// The shell's hop to the main loop is where the runtime's threads meet GTK's. A race
// planted across it must fail a ThreadSanitizer run that has this run's settings and
// suppressions: reports from GLib, GIO or WebKit themselves may be left out, our code
// on the main loop may not.
TEST(ThreadSanitizerRun, ReportsARacePlantedAcrossTheHopToTheMainLoop) {
#ifndef BRINDLEX_THREAD_SANITIZER
  GTEST_SKIP() << "not a ThreadSanitizer build";
#else
  if (auto why = start_desktop(); !why.empty()) GTEST_SKIP() << why;
  char dir_template[] = "/tmp/brindlex-post-race-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir_template));
  const std::filesystem::path dir = dir_template;
  // The run's own options, reports written here instead and the first one ending the program.
  const char* run_options = std::getenv("TSAN_OPTIONS");
  const std::string options = std::string("TSAN_OPTIONS=") + (run_options ? run_options : "") +
                              ":halt_on_error=1:exitcode=66:log_path=" + (dir / "report").string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("TSAN_OPTIONS=", 0) != 0) env.emplace_back(*e);
  env.push_back(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(BRINDLEX_POST_RACE), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  for (int i = 0; i < 1200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::string reports;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(f.path());
    reports += std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 66) << reports;
  EXPECT_NE(reports.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << reports;
  // The main-loop side of the race is in the report, reached through the shell's hop.
  EXPECT_NE(reports.find("post_to_main"), std::string::npos) << reports;
  EXPECT_NE(reports.find("global 'planted'"), std::string::npos) << reports;
#endif
}

}  // namespace
}  // namespace brindlex::shell
