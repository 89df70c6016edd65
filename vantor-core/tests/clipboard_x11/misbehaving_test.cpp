// The X11 backend against owners that answer slowly or never, and a server that goes
// away in the middle.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "bounded.hpp"
#include "clipboard/backend.hpp"
#include "clipboard/x11_clipboard.hpp"
#include "fake_owner.hpp"
#include "xvfb.hpp"

namespace vantor::clipboard::testing {
namespace {

using namespace std::chrono_literals;

bool have_tools() { return on_path("Xvfb") && on_path("xclip"); }

x11::SessionEnv env_of(const Xvfb& s) { return x11::SessionEnv{s.display(), std::nullopt}; }

// Each step on another thread, as the engine's blocking pool runs them: the thread
// that met the server's loss is not the one that reads next or ends the backend.
void expect_reads_fail_and_backend_ends(std::shared_ptr<ClipboardBackend> backend) {
  for (int i = 0; i < 2; ++i) {
    auto got = std::make_shared<TextRead>(ClipText("unset"));
    ASSERT_TRUE(finishes([backend, got] { *got = backend->read(); })) << "read " << i << " hangs";
    EXPECT_EQ(*got, TextRead(Unreadable{})) << "read " << i;
  }
  ASSERT_TRUE(finishes([backend]() mutable {
    backend->stop();
    backend.reset();
  })) << "stop hangs";
  ASSERT_TRUE(finishes([b = std::move(backend)]() mutable { b.reset(); })) << "release hangs";
}

TEST(X11ServerLoss, AfterANormalReadTheNextReadsFailAndTheBackendEnds) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xclip is not installed (Debian xvfb, xclip)";
  Xvfb server;
  ASSERT_FALSE(server.display().empty());
  auto backend = x11::create_backend(env_of(server));
  backend->start(nullptr, true);
  ASSERT_TRUE(xclip_copy(server.display(), "before the loss"));
  EXPECT_EQ(backend->read(), TextRead(ClipText("before the loss")));
  server.kill();
  expect_reads_fail_and_backend_ends(std::move(backend));
}

TEST(X11ServerLoss, DuringAChunkedReadTheReadFailsAndTheBackendEnds) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xclip is not installed (Debian xvfb, xclip)";
  Xvfb server;
  ASSERT_FALSE(server.display().empty());
  // A long read bound: the server goes away mid-transfer, not the read's time.
  auto backend = x11::create_backend(env_of(server), x11::Timing{1500ms, 60s});
  backend->start(nullptr, false);
  auto owner = std::make_unique<FakeOwner>(server.display(), FakeOwner::Mode::incr, std::string(64, 'x'), 1h, 8);
  ASSERT_TRUE(owner->ok());
  auto got = std::make_shared<TextRead>(ClipText("unset"));
  Bounded read([backend, got] { *got = backend->read(); });
  ASSERT_TRUE(owner->wait_asked(1));  // the reader waits for the first chunk
  owner->close();
  server.kill();
  ASSERT_TRUE(read.done()) << "the interrupted read hangs";
  EXPECT_EQ(*got, TextRead(Unreadable{}));
  expect_reads_fail_and_backend_ends(std::move(backend));
}

TEST(X11Misbehaving, AWriteThatTimedOutNeverRunsLater) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xclip is not installed (Debian xvfb, xclip)";
  Xvfb server;
  ASSERT_FALSE(server.display().empty());
  auto backend = x11::create_backend(env_of(server), x11::Timing{300ms, 60s});
  backend->start(nullptr, true);
  bool ready = false;
  for (int i = 0; i < 500 && !ready; ++i) {
    ready = backend->write("warm-up");  // false at once until the thread is connected
    if (!ready) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ready);
  // The backend's thread reads the new owner's content and gets no answer: a write
  // queued behind that read cannot be carried out in time.
  FakeOwner owner(server.display(), FakeOwner::Mode::silent);
  ASSERT_TRUE(owner.ok());
  ASSERT_TRUE(owner.wait_requests(1));
  EXPECT_FALSE(backend->write("late"));
  owner.start_refusing();  // the read ends; the thread is free again
  bool after = false;
  for (int i = 0; i < 100 && !after; ++i) after = backend->write("after");
  ASSERT_TRUE(after);
  ASSERT_TRUE(owner.settle());
  // Only "after" took the selection from the owner; the withdrawn writes never did.
  EXPECT_EQ(owner.taken_by_others(), 1);
  EXPECT_EQ(xclip_paste(server.display()), "after");
  backend->stop();
}

TEST(X11Misbehaving, AReadIsBoundedAsAWholeNotPerChunk) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xclip is not installed (Debian xvfb, xclip)";
  Xvfb server;
  ASSERT_FALSE(server.display().empty());
  auto backend = x11::create_backend(env_of(server));
  // One byte every 400 ms: each chunk well within any per-chunk wait, the whole
  // transfer twice the bound of a read.
  FakeOwner owner(server.display(), FakeOwner::Mode::incr, "0123456789", 400ms, 1);
  ASSERT_TRUE(owner.ok());
  // Cut at its bound, which is not an empty clipboard.
  EXPECT_EQ(backend->read(), TextRead(Unreadable{}));
  owner.close();
  // The next owner is read in full: the abandoned transfer does not spoil it.
  ASSERT_TRUE(xclip_copy(server.display(), "next"));
  EXPECT_EQ(backend->read(), TextRead(ClipText("next")));
  backend->stop();
}

}  // namespace
}  // namespace vantor::clipboard::testing
