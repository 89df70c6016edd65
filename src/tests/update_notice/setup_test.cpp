// The whole road: a check finds a release on a local host, the installer downloads and
// verifies it, and the apply operation switches the install tree to it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include <nlohmann/json.hpp>

#include "http_server.hpp"
#include "package_builder.hpp"
#include "rt/runtime.hpp"
#include "signer.hpp"
#include "update_notice/minisign.hpp"
#include "update_notice/setup.hpp"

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

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<un::InstallPhase> last_;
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

    package_ = un::testing::build_package({{"bin/brindlex", Entry::file, un::testing::version_script("0.9.0"), 0755}});
    server_ = std::make_unique<HttpServer>([this](int fd, const std::string& head) {
      if (head.starts_with("GET /updates/desktop/latest.json ")) {
        nlohmann::json m = {{"version", "0.9.0"},
                            {"platforms",
                             {{"linux-x86_64",
                               {{"url", server_->base() + "/download/files/0.9.0/brindlex-linux-x86_64.tar.gz"},
                                {"signature", signer_.sign_release(package_, "0.9.0")}}}}}};
        HttpServer::answer(fd, 200, m.dump());
      } else {
        HttpServer::answer(fd, 200, vantor::as_text(package_));
      }
    });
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
    s.restart_into = [this](const fs::path& p) {
      restarted_ = p;
      return std::error_code{};  // stands for a start
    };
    return s;
  }

  fs::path base_, root_;
  un::testing::TestSigner signer_;
  vantor::Bytes package_;
  std::unique_ptr<HttpServer> server_;
  std::shared_ptr<WaitingApp> app_ = std::make_shared<WaitingApp>();
  std::optional<fs::path> restarted_;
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

TEST_F(UpdateRoad, ANewProgramThatCannotStartPutsTheOldVersionBack) {
  // Executable, but its interpreter does not exist: starting it fails.
  package_ = un::testing::build_package(
      {{"bin/brindlex", Entry::file, "#!" + (base_ / "no-such-shell").string() + "\n", 0755}});
  auto s = setup_for(root_ / "current" / "bin" / "brindlex");
  s.restart_into = un::start_new_program;  // the program's own start
  auto parts = un::setup(rt_, std::move(s));
  ASSERT_TRUE(parts.notice->check(true));
  ASSERT_EQ(app_->settled(), un::InstallPhase(un::phase::Ready{"0.9.0"}));

  std::atomic<bool> engine_asked_back{false};
  un::apply::ApplyBridge bridge;
  bridge.active_transfers = []() -> std::optional<std::uint32_t> { return 0; };
  bridge.install_failed = [&] { engine_asked_back = true; };
  auto outcome = vantor::rt::block_on(rt_, un::apply::install_ready(parts.installer, bridge));
  EXPECT_EQ(outcome, un::apply::InstallOutcome::failed);
  EXPECT_TRUE(engine_asked_back);  // the bridge hosts the engine again
  EXPECT_EQ(app_->settled(), un::InstallPhase(un::phase::Failed{"0.9.0", un::InstallFailure::install}));
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.8.6.a");
  EXPECT_EQ(run_version(root_ / "current" / "bin" / "brindlex"), "brindlex-desktop 0.8.6 (engine 0.8.6)\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0.8.6.a", "current"}));
}

TEST(BuiltinSettings, CarryTheBuildSettings) {
  const auto s = un::builtin_settings();
  EXPECT_EQ(s.manifest_url, std::string("https://") + BRINDLEX_UPDATE_HOST + "/updates/desktop/latest.json");
  EXPECT_EQ(s.public_key, BRINDLEX_UPDATE_PUBLIC_KEY);
  // Whatever key a build names must be one the updater can read.
  EXPECT_TRUE(un::minisign::parse_embedded_key(s.public_key));
}
