/*
 * Checks the path from the engine down to a platform clipboard at three points. BackendAdapter is
 * run over a fake platform to see which flags, texts and clear requests get through.
 * clipboard_capability is tried as a table that turns a backend's flags and its failed state into
 * what is reported outward. TimedWriter is driven over a MemoryBackend whose capabilities and
 * write speed change during the test, so the results also show that the writer looks at the
 * capabilities again on later calls.
 */
#include <gtest/gtest.h>

#include <thread>

#include "clipboard/backend.hpp"
#include "clipboard/items.hpp"
#include "clipboard/timed_writer.hpp"
#include "support.hpp"

namespace vantor::clipboard {
namespace {

using testing::MemoryBackend;
using namespace std::chrono_literals;

// A platform clipboard that shows what the adapter passes on.
struct FakePlatform final : PlatformClipboard {
  PlatformCapabilities caps;
  std::string text = "current";
  std::vector<std::string> sets;
  bool cleared = false;
  PlatformCapabilities capabilities() const override { return caps; }
  void start(std::shared_ptr<ClipboardSubscriber>, bool) override {}
  void set_enabled(bool) override {}
  TextRead get_text() override { return ClipText(text); }
  bool set_text(std::string_view t) override {
    sets.emplace_back(t);
    return true;
  }
  // Stores only the predicate's verdict on text and leaves the text in place, so one fake can
  // answer several clear requests. Each call overwrites the previous verdict.
  void clear_if(const std::function<bool(std::string_view)>& predicate) override { cleared = predicate(text); }
  void stop() override {}
};

TEST(BackendAdapter, MapsCapabilitiesAndReasonCodes) {
  struct Case { PlatformCapabilities in; BackendCapabilities want; };
  // Only the lowest bit of a numeric flag counts: 3 maps to true, while 2 and 0xfe map to false.
  // Reason code 0 becomes noSession and 1 becomes unsupportedSession.
  const Case cases[] = {
      {{1, 1, 1, WatchMode::eventDriven, std::nullopt}, {true, true, true, WatchMode::eventDriven, std::nullopt}},
      {{2, 3, 0xfe, WatchMode::polling, std::nullopt}, {false, true, false, WatchMode::polling, std::nullopt}},
      {{0, 0, 0, WatchMode::none, std::uint8_t{0}}, {false, false, false, WatchMode::none, UnavailableReason::noSession}},
      {{0, 0, 0, WatchMode::none, std::uint8_t{1}},
       {false, false, false, WatchMode::none, UnavailableReason::unsupportedSession}},
  };
  for (const auto& c : cases) {
    auto p = std::make_shared<FakePlatform>();
    p->caps = c.in;
    EXPECT_EQ(BackendAdapter(p).capabilities(), c.want);
  }
}

TEST(BackendAdapter, WritesBothWaysAndClearsOnlyOnTheSameHash) {
  auto p = std::make_shared<FakePlatform>();
  BackendAdapter a(p);
  EXPECT_TRUE(a.write("one"));
  EXPECT_TRUE(a.write_private("two"));
  EXPECT_EQ(p->sets, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(a.read(), TextRead(ClipText("current")));
  // The adapter turns the hash into a predicate over the current text. The hash of "other" does
  // not match "current", so the platform is told not to clear.
  a.clear_if(engine::text_hash("other"));
  EXPECT_FALSE(p->cleared);
  a.clear_if(engine::text_hash("current"));
  EXPECT_TRUE(p->cleared);
}

TEST(ClipboardCapability, DerivedFromTheBackendAndTheCondition) {
  using R = UnavailableReason;
  struct Case {
    const char* name;
    bool backend;
    std::optional<BackendCapabilities> caps;
    bool failed;
    ClipboardCapability want;
  };
  // A null backend and one without capabilities give the same answer. A failure overrides the
  // backend's own flags and watch mode, while a backend that cannot apply keeps its watch mode and
  // gets noSession if it named no reason. A reason can also accompany an available clipboard, as
  // the last row shows.
  const Case cases[] = {
      {"no backend", false, std::nullopt, false, {false, WatchMode::none, std::nullopt, R::noBackend}},
      {"backend without capabilities", true, std::nullopt, false, {false, WatchMode::none, std::nullopt, R::noBackend}},
      {"working", true, BackendCapabilities{true, true, true, WatchMode::eventDriven, std::nullopt}, false,
       {true, WatchMode::eventDriven, true, std::nullopt}},
      {"failed condition", true, BackendCapabilities{true, false, true, WatchMode::eventDriven, std::nullopt}, true,
       {false, WatchMode::none, false, R::backendError}},
      {"cannot apply, no reason given", true, BackendCapabilities{false, false, true, WatchMode::eventDriven, std::nullopt},
       false, {false, WatchMode::eventDriven, false, R::noSession}},
      {"no watching, own reason", true, BackendCapabilities{true, false, false, WatchMode::none, R::unsupportedSession},
       false, {true, WatchMode::none, false, R::unsupportedSession}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBackend b;
    b.caps = c.caps;
    EXPECT_EQ(clipboard_capability(c.backend ? &b : nullptr, c.failed), c.want);
  }
}

TEST(TimedWriter, WritesAndTellsWhetherEchoesNeedHashing) {
  auto b = std::make_shared<MemoryBackend>();
  engine::TimedWriter w(b);
  EXPECT_TRUE(w.write("hello"));
  EXPECT_EQ(b->written(), std::vector<std::string>{"hello"});
  EXPECT_FALSE(w.needs_echo_hash());
  // The flag is changed after the writer was built, and the next call must already reflect it.
  b->caps->suppresses_own_writes = false;
  EXPECT_TRUE(w.needs_echo_hash());
  b->caps->apply = false;
  EXPECT_FALSE(w.write("refused"));  // no attempt at all
  b->caps.reset();
  EXPECT_FALSE(w.write("refused"));
  EXPECT_EQ(b->written(), std::vector<std::string>{"hello"});
}

TEST(TimedWriter, AHangingBackendCostsOneThreadAndLateWritesAreWithdrawn) {
  auto b = std::make_shared<MemoryBackend>();
  // The 50 ms deadline bounds how long write() blocks the caller. It does not interrupt a backend
  // call that has already begun.
  engine::TimedWriter w(b, 50ms);
  b->hold_writes(true);
  EXPECT_FALSE(w.write("stuck"));      // started, then the deadline passed
  EXPECT_FALSE(w.write("withdrawn"));  // never started: the one writer is still stuck
  b->hold_writes(false);
  // The stuck write finishes late and changes the clipboard; the withdrawn one never
  // runs. (Which of the two got stuck depends on when the writer thread woke.)
  ASSERT_TRUE(testing::eventually([&] { return b->written().size() == 1; }));
  // This has to come after the wait above: the single writer thread must be free again for the
  // write to finish within 50 ms.
  EXPECT_TRUE(w.write("after"));
  const auto written = b->written();
  // Exactly two texts prove that one of the two refused writes was dropped for good and did not
  // run behind "after".
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1], "after");
}

}  // namespace
}  // namespace vantor::clipboard
