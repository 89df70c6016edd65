/*
 * Checks notifications in three layers: the texts built from sizes and peer names, the decision to
 * show or hold back, and the delivery through libnotify to a server on a private bus. The first
 * two need no bus, as a recording notifier and a fake window take the place of the real ones. The
 * libnotify tests share one server for the whole process, so their order matters: the first
 * expects a failure while no server exists yet, and starts it afterwards.
 */
#include "notifications/notify.hpp"

#include <gtest/gtest.h>

#include "notifications/libnotify_notifier.hpp"
#include "tray/bus_services.hpp"
#include "util/log.hpp"

namespace brindlex::notify {
namespace {
using Lines = std::vector<std::string>;

TEST(NotifyTexts, SizeTexts) {
  struct Case {
    std::uint64_t bytes;
    const char* offer;
    const char* clipboard;
  };
  // The unit is chosen before rounding: 1048575 bytes is still below 1 MiB, so it shows as 1024
  // KiB. KiB are whole numbers, so 1536 bytes, or 1.5 KiB, gives 2 KiB. MiB have one decimal below
  // 10 MiB, which is why one byte less than that shows 10.0 and the exact value 10. The last row
  // stays in PiB, the largest unit. Rows with a null clipboard text are skipped there, as their
  // sizes do not fit in 32 bits.
  const Case cases[] = {
      {0, "0 B", "0 bytes"},
      {1, "1 B", "1 byte"},
      {2, "2 B", "2 bytes"},
      {1023, "1023 B", "1023 bytes"},
      {1024, "1 KiB", "1 KiB"},
      {1536, "2 KiB", "2 KiB"},
      {1048575, "1024 KiB", "1024 KiB"},
      {1048576, "1.0 MiB", "1.0 MiB"},
      {1572864, "1.5 MiB", "1.5 MiB"},
      {10485759, "10.0 MiB", "10.0 MiB"},
      {10485760, "10 MiB", "10 MiB"},
      {1073741824, "1.0 GiB", "1.0 GiB"},
      {1ull << 40, "1.0 TiB", nullptr},
      {1ull << 50, "1.0 PiB", nullptr},
      {1ull << 60, "1024.0 PiB", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(format_size(c.bytes), c.offer);
    if (c.clipboard) {
      EXPECT_EQ(clipboard_size(static_cast<std::uint32_t>(c.bytes)), c.clipboard);
    }
  }
}

TEST(NotifyTexts, BodiesCleanWhatPeersSent) {
  EXPECT_EQ(offer_body({"report.pdf", 1536, std::nullopt}), "A device wants to send report.pdf (2 KiB).");
  EXPECT_EQ(offer_body({"a\u202eexe.pdf", 12, "Ev\nil\u200b & Co"}), "Evil & Co wants to send aexe.pdf (12 B).");
  const std::string long_name(100, 'f');
  EXPECT_EQ(clean_text(long_name), std::string(80, 'f') + "\u2026");
  // The limit of 80 counts what is left after cleaning: 82 characters with two zero-width ones
  // removed fit exactly, so no ellipsis is added.
  EXPECT_EQ(clean_text(std::string(80, 'f') + "\u200b\u200b"), std::string(80, 'f'));
  EXPECT_EQ(clipboard_body({std::nullopt, 12}), "12 bytes");
  EXPECT_EQ(clipboard_body({"Phone", 1}), "From Phone \u00b7 1 byte");
  // A name made only of removed characters becomes empty but still counts as given, hence "From"
  // with two spaces.
  EXPECT_EQ(clipboard_body({"\u2066\u2069", 2048}), "From  \u00b7 2 KiB");
}

// The bridge names a device of a shared name as "name · TAG": at the longest name (64
// bytes) the tag still shows whole.
TEST(NotifyTexts, ANamesakesTagSurvivesTheLongestName) {
  // 64 letters, 3 for the separator and 8 for the tag make 75 characters, within the limit of 80.
  const std::string shown = std::string(64, 'w') + " \u00b7 0123ABCD";
  EXPECT_EQ(offer_body({"a.txt", 3, shown}), shown + " wants to send a.txt (3 B).");
  EXPECT_EQ(clipboard_body({shown, 3}), "From " + shown + " \u00b7 3 bytes");
}

struct RecordingNotifier : Notifier {
  Lines shown;
  bool fail = false;
  vantor::Result<void, std::string> show(const std::string& title, const std::optional<std::string>& body) override {
    if (fail) return vantor::unexpected(std::string("refused"));
    // A missing body is recorded as "-", which keeps it apart from an empty one.
    shown.push_back(title + "|" + body.value_or("-"));
    return {};
  }
};

struct FakeWindow : NotifyHost {
  std::optional<bool> visible, focused;
  int blocking_jobs = 0;
  std::optional<bool> main_window_visible() override { return visible; }
  std::optional<bool> main_window_focused() override { return focused; }
  // Runs the job at once on the caller's thread, so a test can read what was shown without
  // waiting; the count proves that the job went through here.
  void run_blocking(std::function<void()> job) override {
    ++blocking_jobs;
    job();
  }
};

TEST(NotifyFlow, OfferIsHeldBackOnlyWhileTheWindowIsVisibleAndFocused) {
  struct Case {
    const char* name;
    std::optional<bool> visible, focused;
    bool shown;
  };
  // Only a definite yes to both questions holds the offer back. An empty answer, from a missing
  // window or a failed query, counts as not in view, so the offer is shown.
  const Case cases[] = {
      {"visible and focused", true, true, false},
      {"visible, not focused", true, false, true},
      {"hidden to the tray", false, true, true},
      {"no window", std::nullopt, std::nullopt, true},
      {"focus query failed", true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindow host;
    host.visible = c.visible;
    host.focused = c.focused;
    auto notifier = std::make_shared<RecordingNotifier>();
    offer_notification(host, notifier, {"a.txt", 3, "Phone"});
    clipboard_notification(host, notifier, {std::nullopt, 5});
    // The clipboard notice is expected in each case, whatever the window's state. A shown offer
    // comes before it because it was sent first.
    Lines want{"Clipboard updated|5 bytes"};
    if (c.shown) want.insert(want.begin(), "Incoming file|Phone wants to send a.txt (3 B).");
    EXPECT_EQ(notifier->shown, want);
    EXPECT_EQ(host.blocking_jobs, c.shown ? 2 : 1) << "shown from the blocking pool";
  }
}

TEST(NotifyFlow, FailuresAreLoggedOnce) {
  RecordingNotifier notifier;
  notifier.fail = true;
  Lines warnings;
  vantor::log::Observer watch([&](const vantor::log::Record& r) {
    if (r.target == "brindlex_desktop::notify") warnings.push_back(r.message);
  });
  show_tray_answer(notifier, "Clipboard sent");
  show_offer(notifier, "x");
  show_clipboard(notifier, "y");
  // Comparing the whole list also catches a second warning for the same failure.
  EXPECT_EQ(warnings, (Lines{"the notification of a tray answer could not be shown",
                             "the notification of an offer could not be shown",
                             "the clipboard notification could not be shown"}));
}

// One server for the process: libnotify keeps the first server's connection it found
// and never looks again, so a second server would never be reached.
testing::TestNotificationServer& notification_server() {
  // Allocated and not deleted, so the server stays up until the process ends.
  static auto* server = new testing::TestNotificationServer;
  return *server;
}

TEST(Libnotify, ReachesTheNotificationServiceOnTheSessionBus) {
  if (testing::private_bus().empty()) GTEST_SKIP() << "no private session bus (dbus-daemon)";
  auto notifier = open_libnotify();
  // Must run before the first call of notification_server() in this process, or the notice would
  // find a server.
  EXPECT_FALSE(notifier->show("Incoming file", std::string("nobody listens"))) << "no server on the bus yet";

  auto& server = notification_server();
  ASSERT_TRUE(server.owned);
  struct Host : NotifyHost {
    std::optional<bool> main_window_visible() override { return false; }
    std::optional<bool> main_window_focused() override { return false; }
    void run_blocking(std::function<void()> job) override { job(); }
  } host;
  offer_notification(host, notifier, {"r\u00e9sum\u00e9\n.pdf", 1536, "Pho\u202ene"});
  show_tray_answer(*notifier, "Clipboard sent");
  ASSERT_TRUE(server.wait_for([&] { return server.shown.size() >= 2; }));
  const auto shown = server.snapshot(server.shown);
  // Compares the last two entries only, since the shared server keeps earlier ones.
  EXPECT_EQ(Lines(shown.end() - 2, shown.end()),
            (Lines{"brindlex|Incoming file|Phone wants to send r\u00e9sum\u00e9.pdf (2 KiB).", "brindlex|Clipboard sent|"}));
}

TEST(Libnotify, PeerTextStaysTextWhereTheServerReadsMarkup) {
  if (testing::private_bus().empty()) GTEST_SKIP() << "no private session bus (dbus-daemon)";
  auto notifier = open_libnotify();
  struct Host : NotifyHost {
    std::optional<bool> main_window_visible() override { return std::nullopt; }
    std::optional<bool> main_window_focused() override { return std::nullopt; }
    void run_blocking(std::function<void()> job) override { job(); }
  } host;
  const OfferNotice hostile{"<b>x</b><img src=\"file:///etc/passwd\">.pdf", 3, "<a href=\"https://evil\">Tom</a> & Jerry"};
  struct Case {
    const char* name;
    std::vector<std::string> caps;
    const char* body;
  };
  // The same notifier serves both rows, so it has to follow the server's changed capabilities:
  // peer text is escaped when body-markup is announced and sent unchanged otherwise.
  const Case cases[] = {
      {"markup server",
       {"body", "body-markup", "body-hyperlinks", "body-images"},
       "&lt;a href=&quot;https://evil&quot;&gt;Tom&lt;/a&gt; &amp; Jerry wants to send "
       "&lt;b&gt;x&lt;/b&gt;&lt;img src=&quot;file:///etc/passwd&quot;&gt;.pdf (3 B)."},
      {"plain-text server", {"body"},
       "<a href=\"https://evil\">Tom</a> & Jerry wants to send <b>x</b><img src=\"file:///etc/passwd\">.pdf (3 B)."},
  };
  auto& server = notification_server();
  ASSERT_TRUE(server.owned);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_capabilities(c.caps);
    // Counted before sending, so that the wait ends on this row's notice and not on an earlier
    // one.
    const auto before = server.snapshot(server.shown).size();
    offer_notification(host, notifier, hostile);
    ASSERT_TRUE(server.wait_for([&] { return server.shown.size() > before; }));
    EXPECT_EQ(server.snapshot(server.shown).back(), std::string("brindlex|Incoming file|") + c.body);
  }
  // Puts back a plain server for whichever test uses the shared one next.
  server.set_capabilities({"body"});
}

}  // namespace
}  // namespace brindlex::notify
