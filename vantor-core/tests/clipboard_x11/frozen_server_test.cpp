// An X server that is stopped, not gone: its sockets stay open and nothing answers.
// Every clipboard call, and the engine's stop, still returns within its bound.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bounded.hpp"
#include "clipboard/backend.hpp"
#include "clipboard/x11_clipboard.hpp"
#include "engineapi/api_fixture.hpp"
#include "xvfb.hpp"

namespace vantor::clipboard::testing {
namespace {

using namespace std::chrono_literals;

bool have_tools() { return on_path("Xvfb") && on_path("xclip"); }

x11::SessionEnv env_of(const Xvfb& s) { return x11::SessionEnv{s.display(), std::nullopt}; }

// Once a write goes through, the backend's thread is connected and watching.
bool watching(ClipboardBackend& b) {
  for (int i = 0; i < 500; ++i) {
    if (b.write("ready")) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Resumes the server whatever the test's outcome, so that its end can be waited for.
struct Resume {
  Xvfb& server;
  ~Resume() { server.resume(); }
};

TEST(X11FrozenServer, EveryCallAnswersAndTheBackendStops) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xclip is not installed (Debian xvfb, xclip)";
  Xvfb server;
  ASSERT_FALSE(server.display().empty());
  auto backend = x11::create_backend(env_of(server));
  backend->start(nullptr, true);
  ASSERT_TRUE(watching(*backend));
  ASSERT_TRUE(xclip_copy(server.display(), "before the freeze"));
  ASSERT_EQ(backend->read(), TextRead(ClipText("before the freeze")));  // the reader is connected

  server.pause();
  Resume resume{server};
  // First, while no call has been left waiting on it: opening a connection is bounded.
  std::shared_ptr<ClipboardBackend> second;
  ASSERT_TRUE(finishes([&second, env = env_of(server)] { second = x11::create_backend(env); }))
      << "opening a connection hangs";
  ASSERT_TRUE(second->capabilities());
  EXPECT_FALSE(second->capabilities()->reason);  // a session, which does not answer yet

  for (int i = 0; i < 2; ++i) {  // on the connection that was open, then on a new one
    auto got = std::make_shared<TextRead>(ClipText("unset"));
    ASSERT_TRUE(finishes([backend, got] { *got = backend->read(); })) << "read " << i << " hangs";
    EXPECT_EQ(*got, TextRead(Unreadable{})) << "read " << i;
  }
  auto wrote = std::make_shared<bool>(true);
  ASSERT_TRUE(finishes([backend, wrote] { *wrote = backend->write("during the freeze"); })) << "write hangs";
  EXPECT_FALSE(*wrote);
  ASSERT_TRUE(finishes([backend]() mutable {
    backend->stop();
    backend.reset();
  })) << "stop hangs";
  ASSERT_TRUE(finishes([b = std::move(backend)]() mutable { b.reset(); })) << "release hangs";
}

// An engine whose clipboard is the server's, its backend watching, with `copied` on the
// clipboard. The backend is the engine's alone once this returns.
void start_engine(const Xvfb& server, std::optional<vantor::testing::ApiFixture>& f, const std::string& copied) {
  auto backend = x11::create_backend(env_of(server));
  f.emplace(backend);
  ASSERT_TRUE(f->engine);
  f->hello(5);
  ASSERT_TRUE(watching(*backend));
  ASSERT_TRUE(xclip_copy(server.display(), copied));
}

// engine.status's clipboard mode (0 none, 1 event driven).
std::optional<std::uint64_t> status_mode(vantor::testing::ApiFixture& f) {
  auto v = f.call(1);  // engine.status
  if (!v || !*v) return std::nullopt;
  const auto* clip = vantor::testing::field(**v, 8);
  const auto* mode = clip ? vantor::testing::field(*clip, 1) : nullptr;
  if (!mode || !mode->if_unsigned()) return std::nullopt;
  return *mode->if_unsigned();
}

bool status_mode_becomes(vantor::testing::ApiFixture& f, std::uint64_t want) {
  for (int i = 0; i < 200; ++i) {  // 20 s at most
    if (status_mode(f) == want) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The starter of the group-signal test, in a forked process that leads a group of its
// own: starts and pauses a server, writes P to `report`, waits until `go` says the
// group was signalled, then writes T when the server is still stopped, C when it runs.
void run_starter(int go, int report) {
  ::signal(SIGHUP, SIG_IGN);  // the starter itself outlives the hangup
  {
    Xvfb server;
    if (server.display().empty()) ::_exit(1);
    server.pause();
    for (int i = 0; i < 2000 && !server.stopped(); ++i) ::usleep(1000);  // the stop takes effect
    (void)!::write(report, "P", 1);
    char c;
    (void)!::read(go, &c, 1);
    (void)!::write(report, server.stopped() ? "T" : "C", 1);
  }
  ::close(report);
}

// While the server is stopped every clip.send_current answers unavailable, the status
// says so too, and the engine still stops.
TEST(X11FrozenServer, SendCurrentAnswersUnavailableAndTheEngineStops) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xclip is not installed (Debian xvfb, xclip)";
  Xvfb server;
  ASSERT_FALSE(server.display().empty());
  std::optional<vantor::testing::ApiFixture> fx;
  ASSERT_NO_FATAL_FAILURE(start_engine(server, fx, "before the freeze"));
  auto& f = *fx;
  ASSERT_EQ(status_mode(f), 1u);

  server.pause();
  Resume resume{server};
  auto status = std::make_shared<std::uint64_t>(99);
  ASSERT_TRUE(finishes([&f, status] {
    auto v = f.answer(42);  // clip.send_current
    if (const auto* s = vantor::testing::field(v, 1); s && s->if_unsigned()) *status = *s->if_unsigned();
  })) << "clip.send_current hangs";
  EXPECT_EQ(*status, 3u);  // the clipboard is unavailable
  EXPECT_TRUE(status_mode_becomes(f, 0)) << "the status still offers the clipboard";
  ASSERT_TRUE(finishes([&f] { vantor::engine::testing::stop(f.rt, f.engine); })) << "the engine's stop hangs";
  f.engine = nullptr;
}

// clip.send_current's status and text length (none when absent).
struct SendAnswer {
  std::optional<std::uint64_t> status, length;
};
SendAnswer send_current(vantor::testing::ApiFixture& f) {
  auto v = f.answer(42);
  SendAnswer a;
  if (const auto* s = vantor::testing::field(v, 1); s && s->if_unsigned()) a.status = *s->if_unsigned();
  if (const auto* n = vantor::testing::field(v, 2); n && n->if_unsigned()) a.length = *n->if_unsigned();
  return a;
}

// The backend retries its connection every 5 s: across two of those retries, while the
// server stays stopped, neither the status nor clip.send_current offers the clipboard.
// Once it resumes, both come back, and the text copied before the freeze is still
// there: the server was paused, not reset.
TEST(X11FrozenServer, StatusAndSendCurrentStayUnavailableUntilTheServerResumes) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xclip is not installed (Debian xvfb, xclip)";
  const std::string copied = "before the freeze";
  Xvfb server;
  ASSERT_FALSE(server.display().empty());
  std::optional<vantor::testing::ApiFixture> fx;
  ASSERT_NO_FATAL_FAILURE(start_engine(server, fx, copied));
  auto& f = *fx;
  ASSERT_EQ(send_current(f).length, copied.size());

  server.pause();
  Resume resume{server};
  ASSERT_EQ(send_current(f).status, 3u);
  ASSERT_TRUE(status_mode_becomes(f, 0));
  // Two retries (5 s apart, each open bounded by 2 s) fall inside this window.
  const auto until = std::chrono::steady_clock::now() + 13s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(server.stopped()) << "something else resumed the server";
    ASSERT_EQ(status_mode(f), 0u) << "the status offers a clipboard whose server is stopped";
    ASSERT_EQ(send_current(f).status, 3u) << "clip.send_current answers as if the clipboard could be read";
    std::this_thread::sleep_for(250ms);
  }

  server.resume();
  EXPECT_TRUE(status_mode_becomes(f, 1)) << "the status stays unavailable after the server resumed";
  SendAnswer after;
  for (int i = 0; i < 200 && after.status != 0u; ++i) {  // the reader's next connection, 20 s at most
    after = send_current(f);
    if (after.status != 0u) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(after.status, 0u);
  EXPECT_EQ(after.length, copied.size());
  vantor::engine::testing::stop(f.rt, f.engine);
  f.engine = nullptr;
}

// The group a test runs in may be sent SIGHUP and SIGCONT (job control hanging up the
// job that started it, or the kernel a stopped group left without a parent outside
// it), and Xvfb takes SIGHUP as a reset. A paused test server must stay paused, and
// keep its clients, whatever its starter's group is sent.
TEST(X11FrozenServer, APausedServerStaysPausedWhenItsStartersGroupIsSignalled) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xclip is not installed (Debian xvfb, xclip)";
  int report[2], go[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    ::setpgid(0, 0);
    ::close(report[0]);
    ::close(go[1]);
    run_starter(go[0], report[1]);
    ::_exit(0);
  }
  ::setpgid(starter, starter);  // either side may get there first
  ::close(report[1]);
  ::close(go[0]);
  const auto next = [&]() -> char {
    pollfd p{report[0], POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, 60000) <= 0 || ::read(report[0], &c, 1) != 1) return 0;
    return c;
  };
  const char paused = next();
  if (paused == 'P') {
    ::killpg(starter, SIGHUP);
    ::killpg(starter, SIGCONT);
  }
  ::close(go[1]);  // the starter looks now
  const char after = next();
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ASSERT_EQ(paused, 'P') << "the starter's server did not come up paused";
  EXPECT_EQ(after, 'T') << "the paused server was resumed by its starter's group being signalled";
}

// Counts what the backend reports about its connection.
class Health final : public ClipboardSubscriber {
 public:
  void changed(std::string) override {}
  void too_large(std::uint64_t) override {}
  void failed() override { add(failed_); }
  void restored() override { add(restored_); }
  // Waits at most 20 s for the count of failed or restored reports to reach n.
  bool wait_failed(int n) { return wait(failed_, n); }
  bool wait_restored(int n) { return wait(restored_, n); }

 private:
  void add(int& counter) {
    {
      std::lock_guard l(mu_);
      ++counter;
    }
    cv_.notify_all();
  }
  bool wait(int& counter, int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, [&] { return counter >= n; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int failed_ = 0, restored_ = 0;
};

// A backend made while the server takes connections but does not answer (a busy login)
// is not left for dead: it reports the failure and comes back once the server answers.
TEST(X11FrozenServer, ABackendMadeWhileTheServerDoesNotAnswerComesBackWithIt) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xclip is not installed (Debian xvfb, xclip)";
  Xvfb server;
  ASSERT_FALSE(server.display().empty());
  auto health = std::make_shared<Health>();
  std::shared_ptr<ClipboardBackend> backend;
  {
    server.pause();
    Resume resume{server};
    ASSERT_TRUE(finishes([&backend, env = env_of(server)] { backend = x11::create_backend(env); }));
    ASSERT_TRUE(backend->capabilities());
    EXPECT_TRUE(backend->capabilities()->apply);
    backend->start(health, true);
    EXPECT_TRUE(health->wait_failed(1));
    EXPECT_FALSE(backend->write("while stopped"));
  }
  EXPECT_TRUE(health->wait_restored(1));
  EXPECT_TRUE(watching(*backend));
  ASSERT_TRUE(xclip_copy(server.display(), "after the wait"));
  EXPECT_EQ(backend->read(), TextRead(ClipText("after the wait")));
  backend->stop();
}


}  // namespace
}  // namespace vantor::clipboard::testing
