/*
 * Checks how pages, files and folders are handed to other desktop programs: the opener found
 * through PATH and the file manager on the session bus. A fake opener and a small D-Bus service
 * take the place of the real ones and record what reaches them, so the cases can compare exact
 * arguments and URIs. Revealing a file tries the bus first and falls back to opening its folder;
 * the cases cover both ways, the failure of both, and a file that is gone. Those that need a
 * private bus are skipped when there is none.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "desktop/file_manager.hpp"
#include "desktop/launch.hpp"
#include "support.hpp"
#include "tray/bus_services.hpp"

namespace brindlex::desktop {
namespace {

using testing::FakeOpener;
using testing::ScopedPath;
using testing::TempDir;

TEST(OpenPage, AddressReachesTheOpenerAsOneArgument) {
  FakeOpener opener;
  ScopedPath path(opener.bin);
  // A shell would split this at the space and semicolon and run the part in $(...); it must arrive
  // as a single argument, byte for byte.
  const std::string url = "https://brindlex.example/help/?q=a b;$(touch x)&c='d'";
  ASSERT_TRUE(open_with_default_handler(url));
  EXPECT_EQ(opener.wait_args(), std::vector<std::string>{url});
}

TEST(OpenPage, MissingOpenerIsAFailure) {
  TempDir empty;
  const char* old = std::getenv("PATH");
  // Copied before the variable is set, since setenv may invalidate the pointer that getenv
  // returned.
  const std::string saved = old ? old : "";
  ::setenv("PATH", empty.path.c_str(), 1);
  // The missing program has to be reported to the caller, although the launch is detached.
  EXPECT_FALSE(launch_detached("xdg-open", {"https://brindlex.example/"}));
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(FileUri, EverythingButUnreservedBytesIsEncoded) {
  // Slashes stay as separators, and letters, digits and - . _ ~ stay as they are. The rest is
  // encoded byte by byte in upper-case hex, so the two UTF-8 bytes of an accented e become %C3%A9.
  struct Case {
    const char* path;
    const char* uri;
  } cases[] = {
      {"/home/u/Downloads/report.pdf", "file:///home/u/Downloads/report.pdf"},
      {"/home/u/a b;c\"d'e.txt", "file:///home/u/a%20b%3Bc%22d%27e.txt"},
      {"/x/100%#?.bin", "file:///x/100%25%23%3F.bin"},
      {"/x/\xc3\xa9t\xc3\xa9~_-.txt", "file:///x/%C3%A9t%C3%A9~_-.txt"},
      {"/x/$(rm -rf ~)`id`", "file:///x/%24%28rm%20-rf%20~%29%60id%60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(file_uri(c.path), c.uri);
  }
}

// A FileManager1 service on the private bus that records what it was asked to show.
class TestFileManager : public testing::BusThread {
 public:
  // The object is set up before the name is claimed, so a caller that finds the name also finds
  // the interface.
  TestFileManager() {
    serve(R"XML(<node><interface name="org.freedesktop.FileManager1">
      <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
      <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
      </interface></node>)XML",
          "/org/freedesktop/FileManager1");
    owned = own("org.freedesktop.FileManager1");
  }
  // The bus is closed here, while `shown` and the `on_call` override still exist; both are gone
  // once the base destructor runs.
  ~TestFileManager() override { close_bus(); }
  std::vector<std::string> shown;
  bool owned = false;

 protected:
  void on_call(const gchar* method, GVariant* params, GDBusMethodInvocation* inv) override {
    if (std::string(method) == "ShowItems") {
      GVariantIter* iter = nullptr;
      const gchar* startup = nullptr;
      // The iterator is allocated for the caller and freed below. The &s strings are borrowed from
      // `params`, hence the copy into std::string when one is recorded.
      g_variant_get(params, "(as&s)", &iter, &startup);
      const gchar* uri = nullptr;
      while (g_variant_iter_next(iter, "&s", &uri)) record(shown, std::string(uri));
      g_variant_iter_free(iter);
    }
    // Each call gets an empty reply, ShowFolders included, so that no caller waits for its
    // timeout.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
};

TEST(Reveal, FileManagerIsAskedToShowTheFileByItsUri) {
  const auto& bus = testing::private_bus();
  if (bus.empty()) GTEST_SKIP() << "no private session bus";
  TestFileManager fm;
  ASSERT_TRUE(fm.owned);
  // Present only to prove that it is not used: its record file must not exist at the end.
  FakeOpener opener;
  ScopedPath path(opener.bin);
  TempDir tmp;
  const auto file = tmp.path / "peer's \"report\"; rm -rf ~.pdf";
  std::ofstream(file) << "x";

  FileManagerRevealer revealer(bus);
  ASSERT_TRUE(transfer_ui::reveal_file(file, revealer));
  ASSERT_TRUE(fm.wait_for([&] { return !fm.shown.empty(); }));
  const auto shown = fm.snapshot(fm.shown);
  ASSERT_EQ(shown.size(), 1u);
  // Only the file name is spelled out encoded. The temporary folder's path is inserted unchanged,
  // so it must hold nothing that needs encoding.
  EXPECT_EQ(shown[0], "file://" + tmp.path.string() + "/peer%27s%20%22report%22%3B%20rm%20-rf%20~.pdf");
  EXPECT_FALSE(std::filesystem::exists(opener.record));  // no fallback taken
}

TEST(Reveal, WithoutAFileManagerTheFolderOpens) {
  const auto& bus = testing::private_bus();
  if (bus.empty()) GTEST_SKIP() << "no private session bus";
  FakeOpener opener;
  ScopedPath path(opener.bin);
  TempDir tmp;
  const auto file = tmp.path / "a b;c.txt";
  std::ofstream(file) << "x";
  // No file manager service was started in this case, so the request on the bus finds nobody and
  // the fallback runs. It passes the parent folder as a plain path, not the file and not a URI.
  FileManagerRevealer revealer(bus);
  ASSERT_TRUE(transfer_ui::reveal_file(file, revealer));
  EXPECT_EQ(opener.wait_args(), std::vector<std::string>{tmp.path.string()});
}

// What this process writes to its error output (the program's log) while `fn` runs.
template <class F>
std::string own_stderr_during(F fn) {
  TempDir tmp;
  const auto file = tmp.path / "stderr";
  // Flushed before the switch so that earlier buffered text does not land in the capture, and
  // again after `fn` so that its own text does.
  std::fflush(stderr);
  // Replacing descriptor 2 itself, not just the stream, also catches what a child process writes
  // to the error output it inherits.
  const int saved = ::dup(2);
  const int sink = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(sink, 2);
  ::close(sink);
  fn();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return testing::read_file(file);
}

TEST(Reveal, NothingToShowTheFolderIsAnErrorAndTheOpenerStaysOutOfTheLog) {
  const auto& bus = testing::private_bus();
  if (bus.empty()) GTEST_SKIP() << "no private session bus";
  FakeOpener opener(3, "xdg-open: no method available for opening");
  ScopedPath path(opener.bin);
  TempDir tmp;
  const auto file = tmp.path / "a.txt";
  std::ofstream(file) << "x";
  FileManagerRevealer revealer(bus);
  // Declared outside the lambda because the capture returns only the text; the result has to come
  // out by reference.
  vantor::Result<void, transfer_ui::TransferCommandError> r;
  const auto said = own_stderr_during([&] { r = transfer_ui::reveal_file(file, revealer); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, transfer_ui::TransferCommandError::Kind::local);
  EXPECT_EQ(opener.wait_args(), std::vector<std::string>{tmp.path.string()});  // it was asked
  // This means something only because the line above showed that the opener did run.
  EXPECT_EQ(said.find("no method available"), std::string::npos) << said;
}

TEST(Reveal, GoneFileIsNotFound) {
  TempDir tmp;
  // The bus address leads nowhere, so the answer must come from the check of the file itself.
  FileManagerRevealer revealer("unix:path=/nonexistent");
  auto r = transfer_ui::reveal_file(tmp.path / "gone.txt", revealer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "E_NOT_FOUND");
}

}  // namespace
}  // namespace brindlex::desktop
