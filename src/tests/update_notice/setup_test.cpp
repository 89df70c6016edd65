// The whole road: a check finds a release on a local host, the installer downloads and
// verifies it, and the apply operation switches the install tree to it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <condition_variable>
#include <thread>
#include <fstream>

#include <nlohmann/json.hpp>

#include "http_server.hpp"
#include "package_builder.hpp"
#include "rt/runtime.hpp"
#include "signer.hpp"
#include "update_notice/minisign.hpp"
#include "update_notice/setup.hpp"
#include "util/log.hpp"

namespace un = brindlex::update_notice;
namespace fs = std::filesystem;
using un::testing::Entry;
using un::testing::HttpServer;
using namespace std::chrono_literals;

namespace {

class WaitingApp : public un::InstallerApp {
 public:
  void emit_install_state(const un::UpdateInstallState& s) override {
    std::lock_guard lock(mutex_);
    last_ = s.phase;
    seen_.push_back(s.phase);
    changed_.notify_all();
  }
  std::optional<bool> swap_restart_ready(bool) override { return std::nullopt; }
  void rebuild_tray() override {}
  // The first published phase that is not `downloading`, waiting at most 60 s.
  std::optional<un::InstallPhase> settled() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return last_ && !std::holds_alternative<un::phase::Downloading>(*last_); });
    return last_;
  }
  // Waits at most 60 s for a published phase that `match` accepts, one not seen before
  // the call when `fresh`.
  bool wait_for(const std::function<bool(const un::InstallPhase&)>& match, bool fresh = true) {
    std::unique_lock lock(mutex_);
    const std::size_t from = fresh ? seen_.size() : 0;
    return changed_.wait_for(lock, 60s, [&] {
      for (std::size_t i = from; i < seen_.size(); ++i)
        if (match(seen_[i])) return true;
      return false;
    });
  }
  void forget() {
    std::lock_guard lock(mutex_);
    last_.reset();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<un::InstallPhase> last_;
  std::vector<un::InstallPhase> seen_;
};

std::string run_version(const fs::path& program) {
  FILE* p = ::popen(("'" + program.string() + "' --version").c_str(), "r");
  std::string out;
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

class UpdateRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("un-road-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "opt";
    fs::create_directories(root_ / "0.8.6.a" / "bin");
    std::ofstream(root_ / "0.8.6.a" / "bin" / "brindlex") << un::testing::version_script("0.8.6");
    fs::permissions(root_ / "0.8.6.a" / "bin" / "brindlex", fs::perms::owner_all);
    fs::create_symlink("0.8.6.a", root_ / "current");
    fs::create_directories(base_ / "data");
    std::ofstream(base_ / "data" / "update-notice.json") << R"({"update_check":true})";

    serve_package(un::testing::build_package({{"bin/brindlex", Entry::file, un::testing::version_script("0.9.0"), 0755}}));
    server_ = std::make_unique<HttpServer>([this](int fd, const std::string& head) {
      const vantor::Bytes package = served_package();
      if (head.starts_with("GET /updates/desktop/latest.json ")) {
        nlohmann::json m = {{"version", "0.9.0"},
                            {"platforms",
                             {{"linux-x86_64",
                               {{"url", base_of(fd) + "/download/files/0.9.0/brindlex-linux-x86_64.tar.gz"},
                                {"signature", signature_for(package)}}}}}};
        HttpServer::answer(fd, 200, m.dump());
      } else if (trickled_downloads_.fetch_sub(1) > 0) {
        // The whole package, a few bytes at a time, far below any real download's rate.
        const std::string body(vantor::as_text(package));
        HttpServer::send_all(fd, "HTTP/1.1 200 X\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\nConnection: close\r\n\r\n");
        const auto step = trickle_length() / (body.size() / TRICKLE_BYTES + 1);
        for (std::size_t at = 0; at < body.size(); at += TRICKLE_BYTES) {
          if (::send(fd, body.data() + at, std::min(TRICKLE_BYTES, body.size() - at), MSG_NOSIGNAL) <= 0) break;
          std::this_thread::sleep_for(step);
        }
      } else if (stalled_downloads_.fetch_sub(1) > 0) {
        // Half the package, then nothing until the client gives up.
        const std::string body(vantor::as_text(package));
        HttpServer::send_all(fd, "HTTP/1.1 200 X\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\nConnection: close\r\n\r\n" + body.substr(0, body.size() / 2));
        HttpServer::wait_for_close(fd, 60s);
      } else {
        HttpServer::answer(fd, 200, vantor::as_text(package));
      }
    }, /*concurrent=*/true);
  }
  // The address a request came in on. The handler must not reach for server_: TearDown
  // resets it while a late request may still be answered on the server's threads.
  static std::string base_of(int fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    return "http://127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(base_);
  }
  un::UpdateSetup setup_for(const fs::path& program) {
    un::UpdateSetup s;
    s.data_dir = base_ / "data";
    s.program_version = "0.8.6";
    s.settings.manifest_url = server_->base() + "/updates/desktop/latest.json";
    s.settings.public_key = signer_.embedded_key();
    s.program = program;
    s.app = app_;
    s.restart_into = [this](const un::Restart& r) -> vantor::Result<void, un::install_tree::NotConfirmed> {
      restarted_ = r.program;
      if (!r.switch_in()) return vantor::unexpected(un::install_tree::NotConfirmed{"not switched in"});
      return {};  // stands for a start that came up and stayed up
    };
    return s;
  }

  // A check that finds the release, the download to ready, then the apply operation
  // with no transfers running.
  un::apply::InstallOutcome check_and_apply(const un::UpdateParts& parts) {
    EXPECT_TRUE(parts.notice->check(true));
    EXPECT_EQ(app_->settled(), un::InstallPhase(un::phase::Ready{"0.9.0"}));
    un::apply::ApplyBridge bridge;
    bridge.active_transfers = []() -> std::optional<std::uint32_t> { return 0; };
    return vantor::rt::block_on(rt_, un::apply::install_ready(parts.installer, bridge));
  }

  fs::path base_, root_;
  un::testing::TestSigner signer_;
  // The server answers on threads of its own while a test changes what it serves.
  void serve_package(vantor::Bytes p) {
    std::lock_guard lock(package_mutex_);
    package_ = std::move(p);
  }
  vantor::Bytes served_package() {
    std::lock_guard lock(package_mutex_);
    return package_;
  }
  std::mutex package_mutex_;
  vantor::Bytes package_;  // guarded by package_mutex_
  std::unique_ptr<HttpServer> server_;
  std::shared_ptr<WaitingApp> app_ = std::make_shared<WaitingApp>();
  std::optional<fs::path> restarted_;
  std::atomic<int> stalled_downloads_{0};  // package requests that stall after half the body
  std::atomic<int> trickled_downloads_{0};  // package requests answered a few bytes at a time
  static constexpr std::size_t TRICKLE_BYTES = 8;
  // A trickled package takes this long: far past the stall limits the tests use.
  static std::chrono::milliseconds trickle_length() { return 40s; }
  void set_signing(std::function<std::string(const vantor::Bytes&)> sign) {
    std::lock_guard lock(package_mutex_);
    sign_ = std::move(sign);
  }
  std::string signature_for(const vantor::Bytes& package) {
    std::lock_guard lock(package_mutex_);
    return sign_ ? sign_(package) : signer_.sign_release(package, "0.9.0");
  }
  std::function<std::string(const vantor::Bytes&)> sign_;  // guarded by package_mutex_
  vantor::rt::Runtime rt_{1, 2};
};

}  // namespace

TEST_F(UpdateRoad, CheckDownloadAndApply) {
  auto parts = un::setup(rt_, setup_for(root_ / "current" / "bin" / "brindlex"));
  ASSERT_TRUE(parts.in_app_update);
  auto card = parts.notice->check(true);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->notice, std::optional<std::string>("0.9.0"));
  ASSERT_EQ(app_->settled(), un::InstallPhase(un::phase::Ready{"0.9.0"}));

  un::apply::ApplyBridge bridge;
  bridge.active_transfers = []() -> std::optional<std::uint32_t> { return 0; };
  auto outcome = vantor::rt::block_on(rt_, un::apply::install_ready(parts.installer, bridge));
  EXPECT_EQ(outcome, un::apply::InstallOutcome::installed);
  ASSERT_TRUE(restarted_);
  EXPECT_EQ(run_version(*restarted_), "brindlex-desktop 0.9.0 (engine 0.9.0)\n");
  EXPECT_EQ(run_version(root_ / "current" / "bin" / "brindlex"), "brindlex-desktop 0.9.0 (engine 0.9.0)\n");
  // The new one was started from its own tree; its first run is on record, and the
  // tree to go back to stays until that run has ended well.
  EXPECT_EQ(restarted_->parent_path().parent_path(), fs::canonical(root_ / "current"));
  const auto record = un::install_tree::read_first_run(root_);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (un::install_tree::FirstRun{fs::read_symlink(root_ / "current").string(), "0.8.6.a", "0.9.0"}));
  EXPECT_TRUE(fs::exists(root_ / "0.8.6.a" / "bin" / "brindlex"));
}

TEST_F(UpdateRoad, ProgramOutsideAVersionedTreeOnlyGetsTheNotice) {
  fs::create_directories(base_ / "usr" / "bin");
  fs::copy_file(root_ / "0.8.6.a" / "bin" / "brindlex", base_ / "usr" / "bin" / "brindlex");
  auto parts = un::setup(rt_, setup_for(base_ / "usr" / "bin" / "brindlex"));
  EXPECT_FALSE(parts.in_app_update);
  auto card = parts.notice->check(true);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->notice, std::optional<std::string>("0.9.0"));
  ASSERT_EQ(server_->requests().size(), 1u);  // the manifest only
  EXPECT_TRUE(std::holds_alternative<un::phase::Idle>(parts.installer->current().phase));
}

// A new version that cannot start, or starts and never comes up, leaves the old one
// running and `current` on it, and says so; the failed tree is gone.
TEST_F(UpdateRoad, ANewProgramThatDoesNotComeUpPutsTheOldVersionBack) {
  struct Case {
    const char* name;
    std::string program;
    std::string why;  // the logged reason
  };
  const std::vector<Case> cases{
      // Executable, but its interpreter does not exist.
      {"cannot start", "#!" + (base_ / "no-such-shell").string() + "\n", "No such file or directory"},
      {"exits 1", "#!/bin/sh\nexit 1\n", "exited with status 1"},
      {"exits 0", "#!/bin/sh\nexit 0\n", "exited with status 0"},
      {"hangs", "#!/bin/sh\nexec sleep 60\n", "did not report within 2000 ms"},
      // Up, then gone while the old one still watches.
      {"dies once up", "#!/bin/sh\nprintf '\\001' >&5\nexit 0\n", "ended after it was up: exited with status 0"},
      {"dies while settling", "#!/bin/sh\nprintf '\\001' >&5\nsleep 0.2\nexit 3\n",
       "ended after it was up: exited with status 3"},
      // Let go (`current` already names it), then gone before it took over.
      {"dies when let go", "#!/bin/sh\nprintf '\\001' >&5\nhead -c1 <&6 >/dev/null\nexit 4\n",
       "ended after it was up: exited with status 4"},
  };
  vantor::log::init("info");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_package(un::testing::build_package({{"bin/brindlex", Entry::file, c.program, 0755}}));
    app_->forget();
    auto s = setup_for(root_ / "current" / "bin" / "brindlex");
    std::vector<std::string> instance;
    s.instance.hold = [&] {
      instance.push_back("hold");
      return un::install_tree::Handover{};
    };
    s.instance.resume = [&] { instance.push_back("resume"); };
    s.restart_into = [](const un::Restart& r) -> vantor::Result<void, un::install_tree::NotConfirmed> {
      auto started = un::install_tree::start_and_confirm(r.program, r.handover, {2000ms, 500ms}, r.switch_in);
      if (!started) return vantor::unexpected(started.error());
      return {};
    };
    auto parts = un::setup(rt_, std::move(s));
    ASSERT_TRUE(parts.notice->check(true));
    ASSERT_EQ(app_->settled(), un::InstallPhase(un::phase::Ready{"0.9.0"}));

    std::mutex m;
    std::vector<std::string> reasons;
    vantor::log::Observer watch([&](const vantor::log::Record& r) {
      if (r.level != vantor::log::Level::warn || r.message != "the new version could not be started") return;
      std::lock_guard lock(m);
      for (const auto& [k, v] : r.fields)
        if (k == "error") reasons.push_back(v);
    });
    std::atomic<bool> engine_asked_back{false};
    un::apply::ApplyBridge bridge;
    bridge.active_transfers = []() -> std::optional<std::uint32_t> { return 0; };
    bridge.install_failed = [&] { engine_asked_back = true; };
    auto outcome = vantor::rt::block_on(rt_, un::apply::install_ready(parts.installer, bridge));
    EXPECT_EQ(outcome, un::apply::InstallOutcome::failed);
    EXPECT_TRUE(engine_asked_back);  // the bridge hosts the engine again
    EXPECT_EQ(app_->settled(), un::InstallPhase(un::phase::Failed{"0.9.0", un::InstallFailure::install}));
    EXPECT_EQ(instance, (std::vector<std::string>{"hold", "resume"}));
    {
      std::lock_guard lock(m);
      EXPECT_EQ(reasons, std::vector<std::string>{c.why});
    }
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.8.6.a");
    EXPECT_EQ(run_version(root_ / "current" / "bin" / "brindlex"), "brindlex-desktop 0.8.6 (engine 0.8.6)\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0.8.6.a", "current"}));
  }
}

TEST_F(UpdateRoad, ADownloadThatStallsFailsAfterTheStallLimit) {
  stalled_downloads_ = 1;
  auto s = setup_for(root_ / "current" / "bin" / "brindlex");
  s.settings.package_stall_limit = 1s;
  auto parts = un::setup(rt_, std::move(s));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(parts.notice->check(true));
  EXPECT_EQ(app_->settled(), un::InstallPhase(un::phase::Failed{"0.9.0", un::InstallFailure::network}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // The next check downloads afresh.
  app_->forget();
  ASSERT_TRUE(parts.notice->check(true));
  EXPECT_EQ(app_->settled(), un::InstallPhase(un::phase::Ready{"0.9.0"}));
}

TEST_F(UpdateRoad, CheckNowEndsAStuckDownloadAndDownloadsAfresh) {
  stalled_downloads_ = 1;
  auto parts = un::setup(rt_, setup_for(root_ / "current" / "bin" / "brindlex"));
  auto is = [](auto p) { return [p](const un::InstallPhase& got) { return got == un::InstallPhase(p); }; };
  ASSERT_TRUE(parts.notice->check(true));
  ASSERT_TRUE(app_->wait_for(is(un::phase::Downloading{"0.9.0", 0, std::nullopt}), false));
  // A check while the download is young leaves it alone.
  ASSERT_TRUE(parts.notice->check(true));
  std::this_thread::sleep_for(un::DOWNLOAD_STUCK_AFTER + 1s);
  EXPECT_TRUE(std::holds_alternative<un::phase::Downloading>(parts.installer->current().phase));

  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(parts.notice->check(true));
  EXPECT_TRUE(app_->wait_for(is(un::phase::Failed{"0.9.0", un::InstallFailure::network}), false));
  EXPECT_TRUE(app_->wait_for(is(un::phase::Ready{"0.9.0"}), false));
  // Well before the stall limit would have ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, un::PACKAGE_STALL_LIMIT - 10s);
  std::size_t downloads = 0;
  for (const auto& r : server_->requests()) downloads += r.starts_with("GET /download/");
  EXPECT_EQ(downloads, 2u);
}

// The default log says why a package was refused; the page keeps its own text.
TEST_F(UpdateRoad, ARefusedPackageIsLoggedWithItsReason) {
  vantor::log::init("info");
  serve_package(un::testing::build_package({{"bin/brindlex", Entry::file, un::testing::version_script("0.9.0"), 0755},
                                         {"../x", Entry::file, "out", 0644}}));
  auto parts = un::setup(rt_, setup_for(root_ / "current" / "bin" / "brindlex"));
  ASSERT_TRUE(parts.notice->check(true));
  ASSERT_EQ(app_->settled(), un::InstallPhase(un::phase::Ready{"0.9.0"}));
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> fields;
  vantor::log::Observer watch([&](const vantor::log::Record& r) {
    if (r.level != vantor::log::Level::warn || r.message != "install refused") return;
    std::lock_guard lock(m);
    fields = r.fields;
  });
  un::apply::ApplyBridge bridge;
  bridge.active_transfers = []() -> std::optional<std::uint32_t> { return 0; };
  EXPECT_EQ(vantor::rt::block_on(rt_, un::apply::install_ready(parts.installer, bridge)),
            un::apply::InstallOutcome::failed);
  EXPECT_EQ(app_->settled(), un::InstallPhase(un::phase::Failed{"0.9.0", un::InstallFailure::install}));
  EXPECT_FALSE(restarted_);
  std::lock_guard lock(m);
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"step", "unsafe entry"}, {"detail", "../x"}}));
}

// A new version that passes the old one's watch and takes over, and whose first run
// then ends by a crash: the next start finds the record, goes back to the previous
// tree, and the previous version says so.
TEST_F(UpdateRoad, AFirstRunThatEndsByACrashGoesBackAtTheNextStart) {
  const std::string new_program = "#!/bin/sh\nprintf '\\001' >&5\nhead -c1 <&6 >/dev/null\nprintf '\\002' >&5\n"
                                  "exec sleep 60\n";
  serve_package(un::testing::build_package({{"bin/brindlex", Entry::file, new_program, 0755}}));
  auto s = setup_for(root_ / "current" / "bin" / "brindlex");
  pid_t new_pid = -1;
  s.restart_into = [&](const un::Restart& r) -> vantor::Result<void, un::install_tree::NotConfirmed> {
    auto started = un::install_tree::start_and_confirm(r.program, r.handover, {5000ms, 300ms}, r.switch_in);
    if (!started) return vantor::unexpected(started.error());
    new_pid = *started;
    return {};
  };
  auto parts = un::setup(rt_, std::move(s));
  ASSERT_TRUE(parts.notice->check(true));
  ASSERT_EQ(app_->settled(), un::InstallPhase(un::phase::Ready{"0.9.0"}));
  un::apply::ApplyBridge bridge;
  bridge.active_transfers = []() -> std::optional<std::uint32_t> { return 0; };
  ASSERT_EQ(vantor::rt::block_on(rt_, un::apply::install_ready(parts.installer, bridge)),
            un::apply::InstallOutcome::installed);
  ASSERT_GT(new_pid, 0);
  const std::string new_tree = fs::read_symlink(root_ / "current").string();
  EXPECT_NE(new_tree, "0.8.6.a");
  // Taken over: it no longer ends with the process that started it.
  EXPECT_EQ(::kill(new_pid, 0), 0);
  ::kill(new_pid, SIGKILL);
  ::waitpid(new_pid, nullptr, 0);

  // The next start runs the new tree's program through `current`: it goes back.
  vantor::log::init("info");
  auto instead = un::install_tree::recover_first_run(root_ / "current" / "bin" / "brindlex");
  ASSERT_TRUE(instead);
  EXPECT_EQ(*instead, root_ / "0.8.6.a" / "bin" / "brindlex");
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.8.6.a");
  EXPECT_FALSE(fs::exists(root_ / new_tree));
  EXPECT_FALSE(un::install_tree::read_first_run(root_));
  // A start found nothing more to do.
  EXPECT_FALSE(un::install_tree::recover_first_run(*instead));

  // The previous version, started in its place, says once that the new one was put back.
  auto back = std::make_shared<WaitingApp>();
  auto again = setup_for(*instead);
  again.app = back;
  auto parts_back = un::setup(rt_, std::move(again));
  EXPECT_TRUE(parts_back.in_app_update);
  EXPECT_EQ(parts_back.installer->current().phase,
            un::InstallPhase(un::phase::Failed{"0.9.0", un::InstallFailure::rolledBack}));
  EXPECT_EQ(back->settled(), un::InstallPhase(un::phase::Failed{"0.9.0", un::InstallFailure::rolledBack}));
  auto later = setup_for(*instead);
  later.app = std::make_shared<WaitingApp>();
  EXPECT_EQ(un::setup(rt_, std::move(later)).installer->current().phase, un::InstallPhase(un::phase::Idle{}));
}

// A first run that ended well removes the record and the trees older than the one it
// replaced; the one it replaced stays as the way back.
TEST_F(UpdateRoad, AFirstRunThatEndedWellKeepsOnlyTheTreeItReplaced) {
  for (const char* tree : {"0.8.5.x", "0.9.0.b"}) {
    fs::create_directories(root_ / tree / "bin");
    std::ofstream(root_ / tree / "bin" / "brindlex") << un::testing::version_script("0.9.0");
    fs::permissions(root_ / tree / "bin" / "brindlex", fs::perms::owner_all);
  }
  std::ofstream(root_ / ".first-run") << "0.9.0.b\n0.8.6.a\n0.9.0\n";
  fs::remove(root_ / "current");
  fs::create_symlink("0.9.0.b", root_ / "current");
  un::install_tree::first_run_ended_well(root_ / "current" / "bin" / "brindlex");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0.8.6.a", "0.9.0.b", "current"}));
  EXPECT_FALSE(un::install_tree::recover_first_run(root_ / "current" / "bin" / "brindlex"));
}

namespace {

const char* const OLD_ROOT_VAR = "BRINDLEX_TEST_OLD_ROOT";

pid_t spawn_self(const std::vector<std::string>& vars, const std::string& filter) {
  std::vector<std::string> args{"/proc/self/exe", "--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text(vars);
  for (char** e = environ; e && *e; ++e) env_text.emplace_back(*e);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

// The new program's side: once let go it answers that it took over, and its first run
// ends well after the first-run time (record gone), or earlier at an orderly quit.
TEST_F(UpdateRoad, TheNewProgramTakesOverAndItsFirstRunEndsWellAfterItsTime) {
  fs::create_directories(root_ / "0.9.0.b" / "bin");
  std::ofstream(root_ / "0.9.0.b" / "bin" / "brindlex") << un::testing::version_script("0.9.0");
  fs::permissions(root_ / "0.9.0.b" / "bin" / "brindlex", fs::perms::owner_all);
  struct Case {
    const char* name;
    std::chrono::milliseconds first_run;
    bool quit;  // an orderly quit before the time is up
  };
  for (const Case& c : {Case{"runs its time", 300ms, false}, Case{"quits in order", 3600s, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "current");
    fs::create_symlink("0.9.0.b", root_ / "current");
    std::ofstream(root_ / ".first-run") << "0.9.0.b\n0.8.6.a\n0.9.0\n";
    int ready[2], go[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    auto watch = std::make_shared<un::FirstRunWatch>();
    watch->program = root_ / "current" / "bin" / "brindlex";
    const un::install_tree::HandedOver handed{-1, -1, ready[1], go[0]};
    un::watch_handover(rt_, handed, watch, c.first_run);
    un::report_up(*watch);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, un::install_tree::HANDOVER_UP);
    const char let_go = un::install_tree::HANDOVER_GO;
    ASSERT_EQ(::write(go[1], &let_go, 1), 1);
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, un::install_tree::HANDOVER_TAKEN);
    EXPECT_EQ(::read(ready[0], &byte, 1), 0);  // its ends are closed
    ::close(ready[0]);
    ::close(go[1]);
    if (c.quit) {
      EXPECT_TRUE(un::install_tree::read_first_run(root_));
      un::first_run_quit(*watch);
    } else {
      EXPECT_TRUE(wait_until([&] { return !un::install_tree::read_first_run(root_); }, 10s));
    }
    EXPECT_FALSE(un::install_tree::read_first_run(root_));
    EXPECT_FALSE(watch->pending.load());
    EXPECT_TRUE(fs::exists(root_ / "0.8.6.a"));
  }
}

// The old program, in a process of its own that the test below kills during the
// trial: it installs what the local host serves and restarts into it, handing on a
// lock it holds. Run only as that process (hence disabled).
TEST_F(UpdateRoad, DISABLED_OldProgramOfTheKillTest) {
  const char* old_root = std::getenv(OLD_ROOT_VAR);
  if (!old_root) GTEST_SKIP() << "started by the kill test only";
  const fs::path base = old_root;
  un::UpdateSetup s;
  s.data_dir = base / "data";
  s.program_version = "0.8.6";
  s.settings.manifest_url = std::getenv("BRINDLEX_TEST_MANIFEST");
  s.settings.public_key = std::getenv("BRINDLEX_TEST_KEY");
  s.program = base / "opt" / "current" / "bin" / "brindlex";
  s.app = app_;
  const int lock = ::open((base / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  s.instance.hold = [lock] { return un::install_tree::Handover{lock, -1}; };
  auto parts = un::setup(rt_, std::move(s));  // the real restart
  ASSERT_TRUE(parts.notice->check(true));
  ASSERT_EQ(app_->settled(), un::InstallPhase(un::phase::Ready{"0.9.0"}));
  un::apply::ApplyBridge bridge;
  bridge.active_transfers = []() -> std::optional<std::uint32_t> { return 0; };
  vantor::rt::block_on(rt_, un::apply::install_ready(parts.installer, bridge));
}

// The old program is killed while a new version is on trial: the new one does not
// outlive it holding the instance, and `current` still names the old version.
TEST_F(UpdateRoad, KillingTheOldProgramDuringTheTrialLeavesTheOldVersionInCharge) {
  struct Case {
    const char* name;
    std::string tail;  // what the new program does after it has started
  };
  const std::vector<Case> cases{
      {"hangs", "exec sleep 60\n"},
      {"exits 1 later", "sleep 8\nexit 1\n"},
      {"up, settling", "printf '\\001' >&5\nexec sleep 60\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path started = base_ / "new-started";
    fs::remove(started);
    serve_package(un::testing::build_package(
        {{"bin/brindlex", Entry::file, "#!/bin/sh\n: >'" + started.string() + "'\n" + c.tail, 0755}}));
    std::ofstream(base_ / "instance.lock").flush();
    const pid_t old = spawn_self({std::string(OLD_ROOT_VAR) + "=" + base_.string(),
                                  "BRINDLEX_TEST_MANIFEST=" + server_->base() + "/updates/desktop/latest.json",
                                  "BRINDLEX_TEST_KEY=" + signer_.embedded_key()},
                                 "UpdateRoad.DISABLED_OldProgramOfTheKillTest");
    ASSERT_GT(old, 0);
    ASSERT_TRUE(wait_until([&] { return fs::exists(started); }, 60s));
    if (std::string(c.name) == "up, settling") std::this_thread::sleep_for(100ms);  // its byte is out
    ::kill(old, SIGKILL);
    ::waitpid(old, nullptr, 0);
    fs::remove_all(fs::temp_directory_path() / ("un-road-" + std::to_string(old) + "-DISABLED_OldProgramOfTheKillTest"));

    // The lock it handed on comes free: nothing holds the instance for good.
    const int lock = ::open((base_ / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_TRUE(wait_until([&] { return ::flock(lock, LOCK_EX | LOCK_NB) == 0; }, 10s));
    ::close(lock);
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.8.6.a");
    EXPECT_EQ(run_version(root_ / "current" / "bin" / "brindlex"), "brindlex-desktop 0.8.6 (engine 0.8.6)\n");
    EXPECT_FALSE(un::install_tree::recover_first_run(root_ / "current" / "bin" / "brindlex"));
  }
}

// A server that trickles the package at far below a real download's rate: the
// download fails after the stall time instead of running for minutes.
TEST_F(UpdateRoad, ATricklingDownloadFailsAfterTheStallLimit) {
  trickled_downloads_ = 1;
  auto s = setup_for(root_ / "current" / "bin" / "brindlex");
  s.settings.package_stall_limit = 2s;  // the rate stays the built-in one
  auto parts = un::setup(rt_, std::move(s));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(parts.notice->check(true));
  EXPECT_EQ(app_->settled(), un::InstallPhase(un::phase::Failed{"0.9.0", un::InstallFailure::network}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, trickle_length() / 2);
}

// "Check now" ends a download that only trickles, as it ends one that stalled, and
// downloads afresh.
TEST_F(UpdateRoad, CheckNowEndsATricklingDownloadAndDownloadsAfresh) {
  trickled_downloads_ = 1;
  auto parts = un::setup(rt_, setup_for(root_ / "current" / "bin" / "brindlex"));
  auto is = [](auto p) { return [p](const un::InstallPhase& got) { return got == un::InstallPhase(p); }; };
  ASSERT_TRUE(parts.notice->check(true));
  ASSERT_TRUE(app_->wait_for(is(un::phase::Downloading{"0.9.0", 0, std::nullopt}), false));
  std::this_thread::sleep_for(un::DOWNLOAD_STUCK_AFTER + 1s);  // now far behind
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(parts.notice->check(true));
  EXPECT_TRUE(app_->wait_for(is(un::phase::Failed{"0.9.0", un::InstallFailure::network}), false));
  EXPECT_TRUE(app_->wait_for(is(un::phase::Ready{"0.9.0"}), false));
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, trickle_length() / 2);
}

// A package whose signature does not hold, and a signature naming another version, are
// logged with their reason at warn.
TEST_F(UpdateRoad, ABadSignatureAndAWrongSignedVersionAreLoggedWithTheirReason) {
  struct Case {
    const char* name;
    std::function<std::string(const vantor::Bytes&)> sign;
    un::InstallFailure code;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  un::testing::TestSigner stranger;
  const std::vector<Case> cases{
      {"another key", [&](const vantor::Bytes& p) { return stranger.sign_release(p, "0.9.0"); },
       un::InstallFailure::signature, {{"step", "signature"}, {"detail", "signed with another key"}}},
      {"another version", [&](const vantor::Bytes& p) { return signer_.sign_release(p, "0.9.1"); },
       un::InstallFailure::version, {{"step", "release"}, {"detail", "SignedVersionMismatch"}}},
  };
  vantor::log::init("info");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_->forget();
    set_signing(c.sign);
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> fields;
    vantor::log::Observer watch([&](const vantor::log::Record& r) {
      if (r.level != vantor::log::Level::warn || r.message != "install refused") return;
      std::lock_guard lock(m);
      fields = r.fields;
    });
    auto parts = un::setup(rt_, setup_for(root_ / "current" / "bin" / "brindlex"));
    ASSERT_TRUE(parts.notice->check(true));
    const auto settled = app_->settled();
    ASSERT_TRUE(settled && std::holds_alternative<un::phase::Failed>(*settled));
    EXPECT_EQ(std::get<un::phase::Failed>(*settled).code, c.code);
    std::lock_guard lock(m);
    EXPECT_EQ(fields, c.fields);
  }
}

TEST(BuiltinSettings, CarryTheBuildSettings) {
  const auto s = un::builtin_settings();
  EXPECT_EQ(s.manifest_url, std::string("https://") + BRINDLEX_UPDATE_HOST + "/updates/desktop/latest.json");
  EXPECT_EQ(s.public_key, BRINDLEX_UPDATE_PUBLIC_KEY);
  // Whatever key a build names must be one the updater can read.
  EXPECT_TRUE(un::minisign::parse_embedded_key(s.public_key));
}

// A quit while the package downloads (a session logging out) ends the download at once
// instead of waiting for its time limit, and no later check starts another.
TEST_F(UpdateRoad, AQuitEndsADownloadAtOnce) {
  stalled_downloads_ = 1;
  auto s = setup_for(root_ / "current" / "bin" / "brindlex");
  s.settings.package_stall_limit = 600s;  // nothing but the quit ends it early
  auto parts = un::setup(rt_, std::move(s));
  auto is = [](auto p) { return [p](const un::InstallPhase& got) { return got == un::InstallPhase(p); }; };
  ASSERT_TRUE(parts.notice->check(true));
  auto downloads = [&] {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r.starts_with("GET /download/");
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return downloads() == 1; }, 60s));  // the host is sending
  ASSERT_TRUE(parts.stop);
  parts.stop();
  EXPECT_TRUE(app_->wait_for(is(un::phase::Failed{"0.9.0", un::InstallFailure::network}), false));
  ASSERT_TRUE(parts.notice->check(true));
  EXPECT_EQ(downloads(), 1u);
}

// A trickle above the slowest rate that still cannot bring the package in its time
// ends once the stall limit has shown it, and the log says why.
TEST_F(UpdateRoad, ADownloadTooSlowToFinishInItsTimeEndsEarly) {
  vantor::log::init("info");
  std::mutex m;
  std::vector<std::string> errors;
  vantor::log::Observer watch([&](const vantor::log::Record& r) {
    if (r.level != vantor::log::Level::info || r.message != "update download failed") return;
    std::lock_guard lock(m);
    for (const auto& [k, v] : r.fields)
      if (k == "error") errors.push_back(v);
  });
  trickled_downloads_ = 1;
  auto s = setup_for(root_ / "current" / "bin" / "brindlex");
  // The trickle brings a few bytes every second or two: above this rate over every
  // stall window, yet it needs 40 s for what has to be in within 15 s.
  s.settings.package_slowest_rate = 1;
  s.settings.package_stall_limit = 5s;
  s.settings.package_timeout = 15s;
  auto parts = un::setup(rt_, std::move(s));
  ASSERT_TRUE(parts.notice->check(true));
  EXPECT_EQ(app_->settled(), un::InstallPhase(un::phase::Failed{"0.9.0", un::InstallFailure::network}));
  std::lock_guard lock(m);
  EXPECT_EQ(errors, std::vector<std::string>{"too slow to finish in time"});
}

// The old version quits while the new one settles: the trial ends at once, the new one
// with it, and this version's window, hidden while the new one showed its own, is back.
TEST_F(UpdateRoad, AQuitDuringTheTrialEndsItAndKeepsTheOldVersion) {
  serve_package(un::testing::build_package(
      {{"bin/brindlex", Entry::file, "#!/bin/sh\nprintf '\\001' >&5\nexec sleep 600\n", 0755}}));
  auto s = setup_for(root_ / "current" / "bin" / "brindlex");
  s.restart_into = [](const un::Restart& r) -> vantor::Result<void, un::install_tree::NotConfirmed> {
    // The settling time is far longer than the test: only the quit ends it.
    auto started = un::install_tree::start_and_confirm(r.program, r.handover, {60s, 600s}, r.switch_in, r.hooks);
    if (!started) return vantor::unexpected(started.error());
    return {};
  };
  std::vector<bool> windows;
  std::function<void()> quit;
  s.trial_window = [&](bool new_one_up) {
    windows.push_back(new_one_up);
    if (new_one_up) quit();  // the session ends while it settles
  };
  vantor::log::init("info");
  std::mutex m;
  std::vector<std::string> reasons;
  vantor::log::Observer watch([&](const vantor::log::Record& r) {
    if (r.message != "the new version could not be started") return;
    std::lock_guard lock(m);
    for (const auto& [k, v] : r.fields)
      if (k == "error") reasons.push_back(v);
  });
  auto parts = un::setup(rt_, std::move(s));
  quit = parts.stop;
  EXPECT_EQ(check_and_apply(parts), un::apply::InstallOutcome::failed);
  EXPECT_EQ(windows, (std::vector<bool>{true, false}));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(reasons, std::vector<std::string>{"ended: the old version is quitting"});
  }
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.8.6.a");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0.8.6.a", "current"}));
}

// The old version was itself installed a moment ago, and its first run ends in order
// while the next version is on trial: the tree on trial stays, and is switched in.
TEST_F(UpdateRoad, TheOldVersionsFirstRunEndingDuringATrialSparesTheTreeOnTrial) {
  fs::create_directories(root_ / "0.8.5.p" / "bin");
  std::ofstream(root_ / "0.8.5.p" / "bin" / "brindlex") << un::testing::version_script("0.8.5");
  std::ofstream(root_ / ".first-run") << "0.8.6.a\n0.8.5.p\n0.8.6\n";
  un::FirstRunWatch own;
  own.pending = true;
  own.program = root_ / "current" / "bin" / "brindlex";
  auto s = setup_for(own.program);
  s.restart_into = [&](const un::Restart& r) -> vantor::Result<void, un::install_tree::NotConfirmed> {
    un::first_run_quit(own);  // while the new one settles
    if (!r.switch_in()) return vantor::unexpected(un::install_tree::NotConfirmed{"not switched in"});
    return {};
  };
  auto parts = un::setup(rt_, std::move(s));
  EXPECT_EQ(check_and_apply(parts), un::apply::InstallOutcome::installed);
  EXPECT_EQ(run_version(root_ / "current" / "bin" / "brindlex"), "brindlex-desktop 0.9.0 (engine 0.9.0)\n");
  EXPECT_TRUE(fs::exists(root_ / "0.8.6.a"));  // the way back
}

// The person quits the new version while it settles: nothing failed. This version stays
// in `current` and quits too; its hidden window stays hidden, the engine is not hosted
// again, and later starts are not answered here.
TEST_F(UpdateRoad, ANewVersionQuitDuringItsTrialQuitsThisOneAndKeepsItInstalled) {
  serve_package(un::testing::build_package(
      {{"bin/brindlex", Entry::file, "#!/bin/sh\nprintf '\\001\\003' >&5\nhead -c1 <&6 >/dev/null\nexit 0\n", 0755}}));
  auto s = setup_for(root_ / "current" / "bin" / "brindlex");
  s.restart_into = [](const un::Restart& r) -> vantor::Result<void, un::install_tree::NotConfirmed> {
    // The settling time is far longer than the test: only the quit ends it.
    auto started = un::install_tree::start_and_confirm(r.program, r.handover, {60s, 600s}, r.switch_in, r.hooks);
    if (!started) return vantor::unexpected(started.error());
    return {};
  };
  std::vector<std::string> seen;
  s.instance.hold = [&] {
    seen.push_back("hold");
    return un::install_tree::Handover{};
  };
  s.instance.resume = [&] { seen.push_back("resume"); };
  s.trial_window = [&](bool new_one_up) { seen.push_back(new_one_up ? "new window" : "old window"); };
  s.quit = [&] { seen.push_back("quit"); };
  auto parts = un::setup(rt_, std::move(s));
  ASSERT_TRUE(parts.notice->check(true));
  ASSERT_EQ(app_->settled(), un::InstallPhase(un::phase::Ready{"0.9.0"}));
  std::atomic<bool> engine_asked_back{false};
  un::apply::ApplyBridge bridge;
  bridge.active_transfers = []() -> std::optional<std::uint32_t> { return 0; };
  bridge.install_failed = [&] { engine_asked_back = true; };
  EXPECT_EQ(vantor::rt::block_on(rt_, un::apply::install_ready(parts.installer, bridge)),
            un::apply::InstallOutcome::installed);
  EXPECT_EQ(seen, (std::vector<std::string>{"hold", "new window", "quit"}));
  EXPECT_FALSE(engine_asked_back);
  EXPECT_FALSE(std::holds_alternative<un::phase::Failed>(parts.installer->current().phase));
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.8.6.a");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0.8.6.a", "current"}));
}

// The new program's side of a quit during its trial: it tells the old one and waits for
// its answer before it ends. Answered by a closed "go", it ends without taking over and
// without ending this process early; when "go" had crossed the quit, it takes over and
// its orderly quit ends its first run well.
TEST_F(UpdateRoad, TheNewProgramQuittingOnTrialWaitsForTheOldOnesAnswer) {
  fs::create_directories(root_ / "0.9.0.b" / "bin");
  std::ofstream(root_ / "0.9.0.b" / "bin" / "brindlex") << un::testing::version_script("0.9.0");
  fs::permissions(root_ / "0.9.0.b" / "bin" / "brindlex", fs::perms::owner_all);
  for (const bool let_go : {false, true}) {
    SCOPED_TRACE(let_go ? "go crossed the quit" : "answered by a closed go");
    fs::remove(root_ / "current");
    fs::create_symlink(let_go ? "0.9.0.b" : "0.8.6.a", root_ / "current");
    if (let_go) std::ofstream(root_ / ".first-run") << "0.9.0.b\n0.8.6.a\n0.9.0\n";
    int ready[2], go[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    auto watch = std::make_shared<un::FirstRunWatch>();
    watch->program = root_ / "current" / "bin" / "brindlex";
    const un::install_tree::HandedOver handed{-1, -1, ready[1], go[0]};
    un::watch_handover(rt_, handed, watch, 3600s);
    un::report_up(*watch);
    un::trial_quit(*watch);
    char bytes[2] = {};
    ASSERT_EQ(::read(ready[0], bytes, 1), 1);
    ASSERT_EQ(::read(ready[0], bytes + 1, 1), 1);
    EXPECT_EQ(bytes[0], un::install_tree::HANDOVER_UP);
    EXPECT_EQ(bytes[1], un::install_tree::HANDOVER_QUIT);
    std::thread old_side([&] {
      if (let_go) {
        const char go_byte = un::install_tree::HANDOVER_GO;
        EXPECT_EQ(::write(go[1], &go_byte, 1), 1);
      }
      ::close(go[1]);
    });
    un::first_run_quit(*watch);  // this process is still here: the closed pipe did not end it
    old_side.join();
    char last = 0;
    if (let_go) {
      ASSERT_EQ(::read(ready[0], &last, 1), 1);
      EXPECT_EQ(last, un::install_tree::HANDOVER_TAKEN);
    }
    EXPECT_EQ(::read(ready[0], &last, 1), 0);  // nothing more, and its end is closed
    ::close(ready[0]);
    EXPECT_FALSE(un::install_tree::read_first_run(root_));
    EXPECT_FALSE(watch->pending.load());
  }
}
