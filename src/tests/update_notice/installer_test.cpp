/*
 * Drives the update installer end to end against a local HTTP server, plus a separate check of the
 * download rate rule. A signed release goes into the announced slot, download_and_verify runs to
 * completion on the fixture's runtime, and the fake app records each phase the installer
 * publishes. install_ready then takes the held package, with a bridge that reports running
 * transfers. A server has to be started before a release or an installer is made, because the
 * address and key come from it. Server, slot and app belong to the fixture, so several runs within
 * one test see the same ones.
 */
#include <gtest/gtest.h>

#include "http_server.hpp"
#include "rt/runtime.hpp"
#include "signer.hpp"
#include "update_notice/apply.hpp"
#include "util/log.hpp"

namespace un = brindlex::update_notice;
namespace ph = brindlex::update_notice::phase;
using un::InstallFailure;
using un::testing::HttpServer;
using namespace std::chrono_literals;

namespace {

class FakeApp : public un::InstallerApp {
 public:
  void emit_install_state(const un::UpdateInstallState& s) override {
    std::lock_guard lock(mutex);
    states.push_back(s);
  }
  // Returns the previous value, or nullopt without a tray. That lets the caller tell a real change
  // from a repeat, which the rebuild counts in the tests rely on.
  std::optional<bool> swap_restart_ready(bool ready) override {
    if (!has_tray) return std::nullopt;
    std::lock_guard lock(mutex);
    return std::exchange(restart_ready, ready);
  }
  void rebuild_tray() override { ++rebuilds; }

  // Copies the phases under the lock, so a test compares a fixed snapshot.
  std::vector<un::InstallPhase> phases() {
    std::lock_guard lock(mutex);
    std::vector<un::InstallPhase> out;
    for (const auto& s : states) out.push_back(s.phase);
    return out;
  }
  std::mutex mutex;
  std::vector<un::UpdateInstallState> states;
  bool has_tray = true;
  bool restart_ready = false;
  // Atomic because rebuild_tray counts without taking the mutex.
  std::atomic<int> rebuilds{0};
};

class Installer : public ::testing::Test {
 public:
  // Replaces any earlier server, so releases built before this call point at the old address. The
  // key set here belongs to the signer that release() uses, which is what makes its signatures
  // verify.
  void start_server(std::function<void(int, const std::string&)> respond) {
    server_ = std::make_unique<HttpServer>(std::move(respond));
    settings_.manifest_url = server_->base() + "/updates/desktop/latest.json";
    settings_.public_key = signer_.embedded_key();
    settings_.package_timeout = 120s;  // never reached: no host here is slow
  }
  void serve(const std::string& body) {
    // The body is captured by value because the handler outlives this call.
    start_server([body](int fd, auto&) { HttpServer::answer(fd, 200, body); });
  }
  // The installed version is 0.8.6, so a release 0.9.0 counts as newer and 0.8.6 does not.
  std::shared_ptr<un::UpdateInstaller> make(un::PlatformInstall install = {}) {
    return std::make_shared<un::UpdateInstaller>(app_, slot_, un::Version{0, 8, 6}, settings_, rt_,
                                                 std::move(install));
  }
  // The signature covers signed_body and the version, not the address. Passing a body other than
  // the one served gives a signature that cannot match the download. Needs a running server, since
  // server_ is null before that.
  un::Release release(const std::string& signed_body, const std::string& version = "0.9.0") {
    return {version, server_->base() + "/download/files/" + version + "/brindlex.tar.gz",
            signer_.sign_release(vantor::as_bytes(signed_body), version)};
  }
  // Blocks until the coroutine has finished, so a test can check its results straight afterwards.
  void run_task(const std::shared_ptr<un::UpdateInstaller>& inst) {
    vantor::rt::block_on(rt_, un::apply::download_and_verify(inst));
  }
  un::apply::InstallOutcome apply(const std::shared_ptr<un::UpdateInstaller>& inst, un::apply::ApplyBridge bridge) {
    return vantor::rt::block_on(rt_, un::apply::install_ready(inst, std::move(bridge)));
  }

  // Declared first and so destroyed last: the runtime outlives the server, the app and the slot.
  vantor::rt::Runtime rt_{1, 2};
  std::unique_ptr<HttpServer> server_;
  un::testing::TestSigner signer_;
  un::UpdaterSettings settings_;
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  std::shared_ptr<un::AnnouncedReleaseSlot> slot_ = std::make_shared<un::AnnouncedReleaseSlot>();
};

}  // namespace

TEST_F(Installer, DownloadsVerifiesAndHoldsThePackage) {
  // Progress is expected once per 256 KiB (1 << 18 = 262144 bytes). 600000 bytes pass that mark
  // twice, at 262144 and 524288, which gives two progress phases between the opening one and
  // Ready.
  const std::string body(600000, 'z');
  serve(body);
  auto inst = make();
  slot_->put(release(body));
  run_task(inst);
  const auto phases = app_->phases();
  ASSERT_EQ(phases.size(), 4u);
  EXPECT_EQ(phases[0], un::InstallPhase(ph::Downloading{"0.9.0", 0, std::nullopt}));
  const auto& p1 = std::get<ph::Downloading>(phases[1]);
  const auto& p2 = std::get<ph::Downloading>(phases[2]);
  // Only the 256 KiB step is compared, since the exact count depends on how the reads were split.
  EXPECT_EQ(p1.received >> 18, 1u);
  EXPECT_EQ(p2.received >> 18, 2u);
  EXPECT_EQ(p1.total, std::optional<std::uint64_t>(600000));
  EXPECT_EQ(phases[3], un::InstallPhase(ph::Ready{"0.9.0"}));
  EXPECT_TRUE(inst->has_prepared());
  EXPECT_TRUE(app_->restart_ready);
  EXPECT_EQ(app_->rebuilds, 1);  // only the change to ready
  for (std::size_t i = 1; i < app_->states.size(); ++i) EXPECT_EQ(app_->states[i].seq, app_->states[i - 1].seq + 1);

  // With a package waiting, a later start ends at once without a word.
  slot_->put(release(body));
  run_task(inst);
  EXPECT_EQ(app_->phases().size(), 4u);
  // The release is still in the slot, so the early end comes before anything is taken from it.
  EXPECT_TRUE(slot_->take());
}

TEST_F(Installer, FailuresArePublishedWithTheirCode) {
  const std::string body(1000, 'f');
  struct Case {
    const char* name;
    std::function<void(int, const std::string&)> respond;
    // A function rather than a finished release, because the address is known only once the loop
    // has started that case's server.
    std::function<un::Release(Installer&)> rel;
    std::optional<un::InstallPhase> want;  // none: nothing published
  };
  auto answer_body = [body](int fd, auto&) { HttpServer::answer(fd, 200, body); };
  // The oversized case announces 67108865 bytes, one more than 64 MiB, and sends no body, so the
  // refusal has to come from the header alone. With the version text "0.9" the failure carries no
  // version.
  const Case cases[] = {
      {"not found", [](int fd, auto&) { HttpServer::answer(fd, 404, "no"); },
       [&](Installer& t) { return t.release(body); }, ph::Failed{"0.9.0", InstallFailure::network}},
      {"too large", [](int fd, auto&) { HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n"); },
       [&](Installer& t) { return t.release(body); }, ph::Failed{"0.9.0", InstallFailure::tooLarge}},
      {"bad signature", answer_body, [&](Installer& t) { return t.release(body + "x"); },
       ph::Failed{"0.9.0", InstallFailure::signature}},
      {"version text invalid", answer_body, [&](Installer& t) { return t.release(body, "0.9"); },
       ph::Failed{std::nullopt, InstallFailure::version}},
      {"foreign address", answer_body,
       [&](Installer& t) {
         // Body and signature stay valid and only the host changes, so the failure can come only
         // from the address check.
         auto r = t.release(body);
         r.url = "https://elsewhere.test/download/files/0.9.0/x.tar.gz";
         return r;
       },
       ph::Failed{"0.9.0", InstallFailure::version}},
      {"not newer", answer_body, [&](Installer& t) { return t.release(body, "0.8.6"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The app is shared by all cases. Without this, the last case would find the phases of earlier
    // ones and not the empty list it expects.
    app_->states.clear();
    start_server(c.respond);
    auto inst = make();
    slot_->put(c.rel(*this));
    run_task(inst);
    const auto phases = app_->phases();
    if (!c.want) {
      EXPECT_TRUE(phases.empty());
    } else {
      ASSERT_FALSE(phases.empty());
      EXPECT_EQ(phases.back(), *c.want);
      const auto j = to_json(app_->states.back());
      std::vector<std::string> keys;
      for (const auto& [k, v] : j.items()) keys.push_back(k);
      // The version key is present even when the failure has no version.
      EXPECT_EQ(keys, (std::vector<std::string>{"seq", "phase", "version", "code"}));
      EXPECT_EQ(j["code"], un::to_text(std::get<ph::Failed>(*c.want).code));
    }
    EXPECT_FALSE(inst->has_prepared());
    EXPECT_FALSE(app_->restart_ready);
  }
}

TEST_F(Installer, NothingAnnouncedIsLoggedOnceAndChangesNothing) {
  // Declared before the observer, whose callback writes to it, so it is destroyed after it.
  std::vector<std::string> results;
  vantor::log::Observer watch([&](const vantor::log::Record& r) {
    if (r.message == "update install check" && r.target == un::APPLY_LOG)
      for (const auto& [k, v] : r.fields) results.push_back(k + "=" + v);
  });
  serve("x");
  auto inst = make();
  run_task(inst);
  run_task(inst);  // `running` was cleared: the second task gets as far again
  EXPECT_EQ(results, (std::vector<std::string>{"result=none", "result=none"}));
  EXPECT_TRUE(app_->states.empty());
  // Each call to current() uses up a sequence number although the phase stays idle. Nothing was
  // published before, so the two calls get 1 and 2.
  const auto a = inst->current();
  const auto b = inst->current();
  EXPECT_EQ(b.seq, a.seq + 1);
  EXPECT_EQ(to_json(b).dump(), R"({"seq":2,"phase":"idle"})");
}

TEST_F(Installer, ApplyWaitsForTransfersThenInstalls) {
  const std::string body(5000, 'a');
  serve(body);
  std::vector<std::size_t> installed_sizes;
  auto inst = make([&](const un::PreparedUpdate& u) {
    installed_sizes.push_back(u.package.size());
    return true;
  });
  // An empty bridge would otherwise mean busy, so the check for a package comes first.
  EXPECT_EQ(apply(inst, {}), un::apply::InstallOutcome::notReady);
  slot_->put(release(body));
  run_task(inst);
  ASSERT_TRUE(inst->has_prepared());

  std::uint32_t transfers = 1;
  int notices = 0;
  un::apply::ApplyBridge bridge;
  // Reads the local by reference, so the same bridge reports one transfer now and none after the
  // change below.
  bridge.active_transfers = [&]() -> std::optional<std::uint32_t> { return transfers; };
  // A coroutine lambda reads its captures through the closure object, so the bridge has to stay
  // alive until the awaited notice is done.
  bridge.install_notice = [&]() -> boost::asio::awaitable<void> {
    ++notices;
    co_return;
  };
  EXPECT_EQ(apply(inst, bridge), un::apply::InstallOutcome::busy);
  EXPECT_EQ(app_->phases().back(), un::InstallPhase(ph::Busy{"0.9.0"}));
  EXPECT_FALSE(app_->restart_ready);
  EXPECT_EQ(app_->rebuilds, 2);  // on at ready, off at busy
  // Busy keeps the package, so the later attempt needs no new download.
  EXPECT_TRUE(inst->has_prepared());
  EXPECT_EQ(notices, 0);

  EXPECT_EQ(apply(inst, {}), un::apply::InstallOutcome::busy);  // no bridge: as if transfers ran
  transfers = 0;
  EXPECT_EQ(apply(inst, bridge), un::apply::InstallOutcome::installed);
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(installed_sizes, (std::vector<std::size_t>{body.size()}));
  EXPECT_FALSE(inst->has_prepared());
  EXPECT_EQ(apply(inst, bridge), un::apply::InstallOutcome::notReady);
}

TEST_F(Installer, FailedInstallIsPublishedAndTheBridgeTold) {
  const std::string body(5000, 'b');
  serve(body);
  auto inst = make([](const un::PreparedUpdate&) { return false; });
  slot_->put(release(body));
  run_task(inst);
  int failed_notices = 0;
  // install_notice stays unset here, and the install still goes ahead without it.
  un::apply::ApplyBridge bridge;
  bridge.active_transfers = []() -> std::optional<std::uint32_t> { return 0; };
  bridge.install_failed = [&] { ++failed_notices; };
  EXPECT_EQ(apply(inst, bridge), un::apply::InstallOutcome::failed);
  EXPECT_EQ(app_->phases().back(), un::InstallPhase(ph::Failed{"0.9.0", InstallFailure::install}));
  EXPECT_EQ(failed_notices, 1);
  EXPECT_FALSE(inst->has_prepared());  // a new download is needed
}

// Once the install goes ahead the tray offers no restart: the package is taken, so a
// click on it would find nothing to do. A failed install leaves it off too.
TEST_F(Installer, TheTraysRestartGoesOnceTheInstallGoesAhead) {
  const std::string body(5000, 'r');
  serve(body);
  std::vector<bool> offered_while_installing;
  bool installs = true;
  // Samples the flag while the install is running; a check after apply could not tell whether it
  // was cleared before or after.
  auto inst = make([&](const un::PreparedUpdate&) {
    std::lock_guard lock(app_->mutex);
    offered_while_installing.push_back(app_->restart_ready);
    return installs;
  });
  un::apply::ApplyBridge bridge;
  bridge.active_transfers = []() -> std::optional<std::uint32_t> { return 0; };
  for (const bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "installed" : "failed");
    installs = ok;
    slot_->put(release(body));
    run_task(inst);
    ASSERT_TRUE(app_->restart_ready);
    // Each round also rebuilds once when the package becomes ready, so the count is taken after
    // that and compared relatively.
    const int rebuilds = app_->rebuilds;
    EXPECT_EQ(apply(inst, bridge), ok ? un::apply::InstallOutcome::installed : un::apply::InstallOutcome::failed);
    EXPECT_FALSE(app_->restart_ready);
    EXPECT_EQ(app_->rebuilds, rebuilds + 1);
  }
  EXPECT_EQ(offered_while_installing, (std::vector<bool>{false, false}));
}

// "Far behind" is a rate over the last window, not the time since the last byte: a
// trickle counts, and so does a download that was fast and then stopped.
TEST(DownloadControl, IsBehindWhenTheLastWindowWasSlowerThanTheRate) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::uint64_t bytes_per_tick;  // every 100 ms
    std::chrono::milliseconds run;  // how long bytes came
    std::chrono::milliseconds at;   // when it is asked
    bool behind;
  };
  // With a 5 s window and 1024 B/s, 5120 bytes are needed. Trickling brings about 2500 and steady
  // about 10000. At 16 s the window starts at 11 s, after the last byte; at 12 s it still holds
  // about 3 s of fast data. Before a full window has passed, nothing counts as behind.
  const std::vector<Case> cases{
      {"young", 0, 0ms, 4900ms, false},
      {"nothing came", 0, 0ms, 5000ms, true},
      {"trickles", 50, 20s, 20s, true},             // 500 B/s
      {"steady", 200, 20s, 20s, false},             // 2 KB/s
      {"fast, then stopped", 100'000, 10s, 16s, true},
      {"fast, stopped a moment ago", 100'000, 10s, 12s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    brindlex::update_notice::plugin::DownloadControl control(start);
    // Times are passed in, so 20 s of traffic is simulated without waiting. A run of 0 ms records
    // nothing.
    for (auto t = 100ms; t <= c.run; t += 100ms) control.received(c.bytes_per_tick, start + t);
    EXPECT_EQ(control.behind(5s, 1024, start + c.at), c.behind);
  }
}
