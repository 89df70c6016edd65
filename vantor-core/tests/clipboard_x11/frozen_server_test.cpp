// An X server that is stopped, not gone: its sockets stay open and nothing answers.
// Every clipboard call, and the engine's stop, still returns within its bound.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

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
  EXPECT_EQ(second->capabilities()->reason, UnavailableReason::noSession);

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

TEST(X11FrozenServer, SendCurrentAnswersUnavailableAndTheEngineStops) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xclip is not installed (Debian xvfb, xclip)";
  Xvfb server;
  ASSERT_FALSE(server.display().empty());
  auto backend = x11::create_backend(env_of(server));
  vantor::testing::ApiFixture f(backend);
  ASSERT_TRUE(f.engine);
  f.hello(5);
  ASSERT_TRUE(watching(*backend));
  ASSERT_TRUE(xclip_copy(server.display(), "before the freeze"));
  backend.reset();  // the engine's now

  server.pause();
  Resume resume{server};
  auto status = std::make_shared<std::uint64_t>(99);
  ASSERT_TRUE(finishes([&f, status] {
    auto v = f.answer(42);  // clip.send_current
    if (const auto* s = vantor::testing::field(v, 1); s && s->if_unsigned()) *status = *s->if_unsigned();
  })) << "clip.send_current hangs";
  EXPECT_EQ(*status, 3u);  // the clipboard is unavailable
  ASSERT_TRUE(finishes([&f] { vantor::engine::testing::stop(f.rt, f.engine); })) << "the engine's stop hangs";
  f.engine = nullptr;
}

}  // namespace
}  // namespace vantor::clipboard::testing
