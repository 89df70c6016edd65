#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "clipboard/backend.hpp"
#include "clipboard/items.hpp"
#include "clipboard/x11_clipboard.hpp"
#include "thread_switches.hpp"
#include "xvfb.hpp"

namespace vantor::clipboard::testing {
namespace {

using namespace std::chrono_literals;

// What the backend reported, in order.
struct Report {
  enum Kind { changed, too_large, failed, restored } kind;
  std::string text;
  std::uint64_t size = 0;
};

class Recorder final : public ClipboardSubscriber {
 public:
  void changed(std::string text) override { push({Report::changed, std::move(text), 0}); }
  void too_large(std::uint64_t size) override { push({Report::too_large, {}, size}); }
  void failed() override { push({Report::failed, {}, 0}); }
  void restored() override { push({Report::restored, {}, 0}); }

  // The next report within 60 s: a hang bound, since a loaded machine has taken over 10 s.
  std::optional<Report> next() {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, 60s, [&] { return !reports_.empty(); })) return std::nullopt;
    Report r = std::move(reports_.front());
    reports_.pop_front();
    return r;
  }

 private:
  void push(Report r) {
    {
      std::lock_guard l(mu_);
      reports_.push_back(std::move(r));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Report> reports_;
};

class X11Clipboard : public ::testing::Test {
 protected:
  // As on a server without XFixes, which tells no one of a new owner: the backend polls.
  virtual bool without_xfixes() const { return false; }
  void SetUp() override {
    if (!on_path("Xvfb") || !on_path("xclip")) GTEST_SKIP() << "Xvfb or xclip is not installed (Debian xvfb, xclip)";
    server_ = std::make_unique<Xvfb>();
    ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
    x11::Timing timing;
    timing.xfixes = !without_xfixes();
    backend_ = x11::create_backend(env(), timing);
    ASSERT_TRUE(backend_->capabilities());
    ASSERT_TRUE(backend_->capabilities()->apply);
    EXPECT_EQ(backend_->capabilities()->mode, without_xfixes() ? WatchMode::polling : WatchMode::eventDriven);
    backend_->start(recorder_, true);
    // Ready once a write goes through: the thread is connected and watching.
    bool ready = false;
    for (int i = 0; i < 500 && !ready; ++i) {
      ready = backend_->write("warm-up");
      if (!ready) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ready);
  }
  void TearDown() override {
    if (backend_) backend_->stop();
  }
  x11::SessionEnv env() const { return x11::SessionEnv{server_->display(), std::nullopt}; }
  const std::string& display() const { return server_->display(); }

  std::unique_ptr<Xvfb> server_;
  std::shared_ptr<ClipboardBackend> backend_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

// The behaviours that both ways of noticing a change must keep.
class X11ClipboardAnyServer : public X11Clipboard, public ::testing::WithParamInterface<bool> {
 protected:
  bool without_xfixes() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Servers, X11ClipboardAnyServer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithoutXFixes" : "WithXFixes"; });

TEST_P(X11ClipboardAnyServer, ReportsAnotherProgramsCopyOnce) {
  ASSERT_TRUE(xclip_copy(display(), "first copy"));
  auto r = recorder_->next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Report::changed);
  EXPECT_EQ(r->text, "first copy");
  // The next report is the next copy: nothing was reported twice in between.
  ASSERT_TRUE(xclip_copy(display(), "second copy"));
  r = recorder_->next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "second copy");
}

TEST_P(X11ClipboardAnyServer, OurWriteIsReadableAndNotReportedBack) {
  ASSERT_TRUE(backend_->write("written by us \xc3\xa9"));
  EXPECT_EQ(xclip_paste(display()), "written by us \xc3\xa9");
  ASSERT_TRUE(xclip_copy(display(), "theirs"));
  auto r = recorder_->next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "theirs");
}

TEST_F(X11Clipboard, ContentWithThePasswordHintIsNoText) {
  // Another client that marks its copy private (every write of ours does).
  auto other = x11::create_backend(env());
  other->start(nullptr, false);
  bool written = false;
  for (int i = 0; i < 500 && !written; ++i) {
    written = other->write("hunter2");
    if (!written) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(written);
  EXPECT_EQ(xclip_paste(display()), "hunter2");  // plain readers still get it
  EXPECT_EQ(backend_->read(), TextRead(NoText{}));
  ASSERT_TRUE(xclip_copy(display(), "after"));
  auto r = recorder_->next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "after") << "kind " << r->kind;  // the private copy was never reported

  // clear_if looks past the hint, and only on a matching hash.
  ASSERT_TRUE(other->write("hunter2"));
  backend_->clear_if(engine::text_hash("something else"));
  EXPECT_EQ(xclip_paste(display()), "hunter2");
  backend_->clear_if(engine::text_hash("hunter2"));
  EXPECT_NE(xclip_paste(display()), std::optional<std::string>("hunter2"));
  other->stop();
}

TEST_F(X11Clipboard, LimitsAndBrokenText) {
  struct Case { const char* name; std::string text; std::string target; TextRead want; };
  const Case cases[] = {
      {"2 MiB of text (sent by INCR)", std::string(2 << 20, 'a'), "", TooLarge{2u << 20}},
      {"exactly 1 MiB", std::string(1 << 20, 'b'), "", ClipText(std::string(1 << 20, 'b'))},
      {"one byte over 1 MiB", std::string((1 << 20) + 1, 'c'), "", TooLarge{(1u << 20) + 1}},
      {"invalid UTF-8", "ok\xff\xfe", "UTF8_STRING", NoText{}},
      {"Latin-1 STRING only", "caf\xe9", "STRING", ClipText("caf\xc3\xa9")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool small = c.text.size() < 4096;
    ASSERT_TRUE(xclip_copy(display(), c.text, c.target, small ? Confirm::by_paste : Confirm::no));
    // Nothing usable is not reported: the next report then belongs to a later copy.
    if (std::holds_alternative<NoText>(c.want)) {
      ASSERT_TRUE(xclip_copy(display(), "marker"));
    }
    auto r = recorder_->next();
    ASSERT_TRUE(r);
    if (auto* big = std::get_if<TooLarge>(&c.want)) {
      EXPECT_EQ(r->kind, Report::too_large);
      EXPECT_EQ(r->size, big->bytes);
    } else if (auto* text = std::get_if<ClipText>(&c.want)) {
      EXPECT_EQ(r->kind, Report::changed);
      EXPECT_EQ(r->text, text->utf8);
    } else {
      EXPECT_EQ(r->text, "marker");
      continue;
    }
    const auto got = backend_->read();
    EXPECT_TRUE(got == c.want) << "index " << got.index();
  }
}

TEST(X11ClipboardIncr, ReadsAChunkedTransferWhole) {
  if (!on_path("Xvfb") || !on_path("xclip")) GTEST_SKIP() << "Xvfb or xclip is not installed (Debian xvfb, xclip)";
  // A server with 1 MB requests makes xclip send anything above 64 KiB in chunks.
  Xvfb server({"-maxbigreqsize", "1"});
  ASSERT_FALSE(server.display().empty());
  auto backend = x11::create_backend(x11::SessionEnv{server.display(), std::nullopt});
  std::string text;
  for (int i = 0; text.size() < 700000; ++i) text += std::to_string(i) + ",";
  ASSERT_TRUE(xclip_copy(server.display(), text));
  EXPECT_EQ(backend->read(), TextRead(ClipText(text)));
  backend->stop();
}

// A copy made as soon as the engine runs (the page's "copy link") comes while the
// backend's thread may still be reaching the server: it waits for it, it does not fail.
TEST(X11ClipboardStart, AWriteRightAfterStartGoesThrough) {
  if (!on_path("Xvfb") || !on_path("xclip")) GTEST_SKIP() << "Xvfb or xclip is not installed (Debian xvfb, xclip)";
  Xvfb server;
  ASSERT_FALSE(server.display().empty());
  auto backend = x11::create_backend(x11::SessionEnv{server.display(), std::nullopt});
  backend->start(std::make_shared<Recorder>(), true);
  EXPECT_TRUE(backend->write_private("copied at once"));
  EXPECT_EQ(xclip_paste(server.display()), "copied at once");
  backend->stop();
}

TEST_P(X11ClipboardAnyServer, ChangesWhileDisabledAreNeverReported) {
  backend_->set_enabled(false);
  ASSERT_TRUE(xclip_copy(display(), "while off"));
  backend_->set_enabled(true);
  // The switch is carried out on the backend's thread; our own write, queued behind it
  // and never reported, returns once it has been.
  ASSERT_TRUE(backend_->write_private("ours"));
  ASSERT_TRUE(xclip_copy(display(), "while on"));
  auto r = recorder_->next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "while on");
}

// An idle clipboard costs no wake-ups of its own: the thread sleeps until the server
// sends something, apart from its liveness check every 5 s (two switches each).
TEST_F(X11Clipboard, AnIdleThreadSleepsUntilTheServerSpeaks) {
  const auto before = vantor::testing::switches_of_threads_named("clipboard-x11");
  std::this_thread::sleep_for(6s);
  const auto woke = vantor::testing::switches_of_threads_named("clipboard-x11") - before;
  EXPECT_LE(woke, 4u) << "the clipboard thread woke " << woke << " times in 6 s";
  ASSERT_TRUE(xclip_copy(display(), "still watching"));
  auto r = recorder_->next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "still watching");
}

TEST_F(X11Clipboard, ServerLossIsReportedAndStopDoesNotWaitForTheRetry) {
  server_->kill();
  auto r = recorder_->next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Report::failed);
  EXPECT_FALSE(backend_->write("nowhere"));
  const auto before = std::chrono::steady_clock::now();
  backend_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);  // the 5 s retry wait ends at once
  backend_.reset();
}

TEST(X11ClipboardSession, WithoutADisplay) {
  struct Case { const char* name; x11::SessionEnv env; UnavailableReason want; };
  const Case cases[] = {
      {"nothing set", {std::nullopt, std::nullopt}, UnavailableReason::noSession},
      {"Wayland without X", {std::nullopt, std::string("wayland-0")}, UnavailableReason::unsupportedSession},
      {"display unreachable", {std::string(":65000"), std::nullopt}, UnavailableReason::noSession},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = x11::create_backend(c.env);
    const auto caps = backend->capabilities();
    ASSERT_TRUE(caps);
    EXPECT_FALSE(caps->apply);
    EXPECT_EQ(caps->mode, WatchMode::none);
    EXPECT_EQ(caps->reason, c.want);
    EXPECT_EQ(clipboard_capability(backend.get(), false).reason, c.want);
    EXPECT_FALSE(backend->write("x"));
    EXPECT_EQ(backend->read(), TextRead(Unreadable{}));
  }
}

}  // namespace
}  // namespace vantor::clipboard::testing
