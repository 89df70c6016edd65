// The whole road: a check finds a release on a local host, the installer downloads and
// verifies it, and the apply operation switches the install tree to it.
#include <gtest/gtest.h>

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
                               {{"url", server_->base() + "/download/files/0.9.0/brindlex-linux-x86_64.tar.gz"},
                                {"signature", signer_.sign_release(package, "0.9.0")}}}}}};
        HttpServer::answer(fd, 200, m.dump());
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
    s.restart_into = [this](const fs::path& p, const un::install_tree::Handover&) {
      restarted_ = p;
      return vantor::Result<void, std::string>{};  // stands for a start
    };
    return s;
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
    s.restart_into = [](const fs::path& p, const un::install_tree::Handover& h) -> vantor::Result<void, std::string> {
      auto started = un::install_tree::start_and_confirm(p, h, 2000ms);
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

TEST(BuiltinSettings, CarryTheBuildSettings) {
  const auto s = un::builtin_settings();
  EXPECT_EQ(s.manifest_url, std::string("https://") + BRINDLEX_UPDATE_HOST + "/updates/desktop/latest.json");
  EXPECT_EQ(s.public_key, BRINDLEX_UPDATE_PUBLIC_KEY);
  // Whatever key a build names must be one the updater can read.
  EXPECT_TRUE(un::minisign::parse_embedded_key(s.public_key));
}
