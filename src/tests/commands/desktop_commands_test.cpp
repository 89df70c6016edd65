// The handler's own rules and the commands that need no engine: names, states, argument
// refusals, the synchronous answers, the autostart entry, the web pages, the update notice
// and the staged folder.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace brindlex::testing {
namespace {

using Commands = HandlerFixture;

// Names are matched exactly, so other case, a trailing space and a known name with an extra
// character are all refused, and the refusal quotes the name unchanged.
TEST_F(Commands, UnknownNamesAreRejectedWithTheNameAsSent) {
  for (const char* name : {"APP_QUIT", "app_quit ", "transfer_list2"}) {
    SCOPED_TRACE(name);
    auto a = invoke(name);
    EXPECT_FALSE(a.ok);
    ASSERT_TRUE(a.value.is_string());
    EXPECT_NE(a.value.get<std::string>().find(name), std::string::npos);
  }
  // Had "APP_QUIT" or "app_quit " been folded to the real name, an exit would be recorded here.
  EXPECT_TRUE(app.exits.empty());
}

TEST_F(Commands, SynchronousCommandsAnswerInsideTheCall) {
  auto version = invoke("app_version");
  EXPECT_TRUE(version.answered_inside_call);
  EXPECT_EQ(version.value, "0.8.6");

  auto tray = invoke("tray_status");
  EXPECT_TRUE(tray.answered_inside_call);
  EXPECT_EQ(tray.value, "unavailable");
  // The flag is read on each call, so changing the shared state changes the next answer without a
  // new handler.
  states.tray_state->available = true;
  EXPECT_EQ(invoke("tray_status").value, "available");

  auto target = invoke("default_target_get");
  EXPECT_TRUE(target.answered_inside_call);
  // The whole text is compared, so both keys must be present and null while no target is set.
  EXPECT_EQ(target.value.dump(), R"({"defaultPeer":null,"lastUsed":null})");

  auto quit = invoke("app_quit");
  EXPECT_TRUE(quit.ok);
  EXPECT_EQ(quit.value, nullptr);
  EXPECT_EQ(app.exits, std::vector<int>{0});
}

TEST_F(Commands, MissingStateIsAStringNamingStateAndCommand) {
  states.tray_state = nullptr;
  auto a = invoke("tray_status");
  EXPECT_FALSE(a.ok);
  // The ASSERT before this stops the test first, because reading a string out of another JSON type
  // throws.
  ASSERT_TRUE(a.value.is_string());
  EXPECT_NE(a.value.get<std::string>().find("`tray`"), std::string::npos);
  EXPECT_NE(a.value.get<std::string>().find("tray_status"), std::string::npos);

  // The state is looked up before the argument is read.
  auto n = invoke("update_notice_set_enabled", R"({"enabled": "yes"})");
  // State and argument are both wrong in this call; a refusal that names `notice` shows which
  // check came first.
  ASSERT_TRUE(n.value.is_string());
  EXPECT_NE(n.value.get<std::string>().find("`notice`"), std::string::npos);
}

TEST_F(Commands, SendChooseDiscardNeedsAU32AndLeavesOtherChoicesOpen) {
  {
    // The guard is released at the end of this block, before invoke, so a command that takes the
    // same lock does not wait on the test's own thread.
    auto flow = send_host.state->flow_lock.lock();
    (*flow)->choice = send_flow::OpenChoice{{"/tmp/a"}, 7, 0};
  }
  // -1 does not fit an unsigned id, so it is refused as an argument, with a string, and the choice
  // with id 7 stays open.
  auto bad = invoke("send_choose_discard", R"({"id": -1})");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.is_string());
  // A well-formed id that is not the open one still succeeds with null; only 7 closes the choice.
  EXPECT_EQ(invoke("send_choose_discard", R"({"id": 8})").value, nullptr);
  EXPECT_TRUE(send_host.state->has_open_choice());
  EXPECT_EQ(invoke("send_choose_discard", R"({"id": 7})").value, nullptr);
  EXPECT_FALSE(send_host.state->has_open_choice());
}

TEST_F(Commands, AutostartAnswersAndErrors) {
  platform.autostart = true;
  EXPECT_EQ(invoke("autostart_get").value, true);
  // A failure reported by the platform becomes an object with an error key, unlike the string
  // given for a bad argument.
  platform.autostart = vantor::unexpected(commands::AutostartError::failed);
  auto failed = invoke("autostart_get");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value.dump(), R"({"error":"failed"})");

  EXPECT_EQ(invoke("autostart_set", R"({"enabled": true})").value, nullptr);
  EXPECT_EQ(platform.autostart_writes, std::vector<bool>{true});
  // The number 1 is not taken for true. The count of writes stays at one, so the refusal comes
  // before the platform is touched.
  auto refused = invoke("autostart_set", R"({"enabled": 1})");
  EXPECT_TRUE(refused.value.is_string());
  EXPECT_EQ(platform.autostart_writes.size(), 1u);
  platform.set_fails = commands::AutostartError::needsApproval;
  EXPECT_EQ(invoke("autostart_set", R"({"enabled": false})").value.dump(), R"({"error":"needsApproval"})");
}

TEST_F(Commands, WebPagesOpenTheirAddress) {
  struct Case {
    const char* command;
    const char* url;
  };
  for (const auto& c : {Case{"update_notice_open_download_page", "https://www.example.test/download/"},
                        Case{"update_notice_open_help_page", "https://www.example.test/help/"},
                        Case{"update_notice_open_privacy_page", "https://www.example.test/privacy/desktop/"},
                        Case{"update_notice_open_terms_page", "https://www.example.test/legal/terms/"}}) {
    SCOPED_TRACE(c.command);
    auto a = invoke(c.command);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, nullptr);
    EXPECT_EQ(platform.opened.back(), c.url);
  }
  platform.opener_works = false;
  EXPECT_EQ(invoke("update_notice_open_help_page").value.dump(), R"({"error":"opener"})");
}

TEST_F(Commands, ChosenFolderIsStagedUnderTheSharedCounter) {
  // A cancelled dialog is a success with null and uses up no id, so the counter is still 0 and the
  // first real folder gets 1.
  EXPECT_EQ(invoke("transfer_choose_folder").value, nullptr);  // cancelled
  EXPECT_EQ(states.staging_state->next_id.load(), 0u);
  // The byte 0xff is not valid UTF-8. The literal is split because the "c" of "coming" would
  // otherwise be read as part of the hex escape.
  platform.folder = std::filesystem::path("/srv/in\xff" "coming");
  auto a = invoke("transfer_choose_folder");
  ASSERT_TRUE(a.ok);
  // JSON text must be UTF-8, so the bad byte is shown as U+FFFD, the bytes ef bf bd; the path in
  // the answer is therefore not the exact name on disk.
  EXPECT_EQ(a.value.dump(), "{\"id\":1,\"path\":\"/srv/in\xef\xbf\xbd" "coming\"}");
  EXPECT_EQ(states.staging_state->take_id(), 2u);  // a drop takes the next id
  EXPECT_EQ(invoke("transfer_choose_folder").value["id"], 3);
}

// Runs a real UpdateNotice on the fixture's folder with a fixed clock, a random source that gives
// 0 and an empty fetch, so nothing depends on time or network. Published cards go to app.emit,
// where the tests can count them.
class NoticeCommands : public HandlerFixture {
 protected:
  NoticeCommands() {
    update_notice::UpdateNoticeHooks hooks;
    hooks.now = [] { return std::uint64_t{1'700'000'000}; };
    hooks.random_below = [](std::uint64_t) { return std::uint64_t{0}; };
    hooks.fetch_latest = [] { return update_notice::FetchOutcome{}; };
    hooks.publish_card = [this](const update_notice::UpdateNoticeCard& c) {
      app.emit("update-notice-state", update_notice::to_json(c));
    };
    states.notice_state = std::make_shared<update_notice::UpdateNotice>(
        dir.path, update_notice::Version{0, 8, 6}, std::move(hooks), update_notice::UpdateNoticeFile{}, nullptr);
  }
};

TEST_F(NoticeCommands, GetReturnsRisingCardsWithoutEvents) {
  auto first = invoke("update_notice_get");
  auto second = invoke("update_notice_get");
  ASSERT_TRUE(first.ok);
  // Each card handed out takes a new number, even when nothing changed between the two calls.
  EXPECT_EQ(second.value["seq"].get<std::uint64_t>(), first.value["seq"].get<std::uint64_t>() + 1);
  EXPECT_TRUE(app.take_events().empty());
  EXPECT_EQ(first.value["installedVersion"], "0.8.6");
}

TEST_F(NoticeCommands, DismissReadsKindAndStorageFailureIsAnObject) {
  // The kind is an object whose key names the variant and whose value must be null, since this
  // variant carries no data.
  EXPECT_TRUE(invoke("update_notice_dismiss", R"({"kind": {"notice": null}})").ok);
  EXPECT_EQ(app.take_events().size(), 1u);
  // In turn: a value where null belongs, no variant at all, a number in place of the object, and a
  // missing argument.
  for (const char* bad : {R"({"kind": {"notice": true}})", R"({"kind": {}})", R"({"kind": 5})", "{}"}) {
    SCOPED_TRACE(bad);
    auto a = invoke("update_notice_dismiss", bad);
    EXPECT_TRUE(a.value.is_string());
  }
  // Turning checks on writes update-notice.json; an unwritable folder fails it.
  std::filesystem::permissions(dir.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto a = invoke("update_notice_set_enabled", R"({"enabled": true})");
  // Access is given back before the checks, so the later read and the removal of the folder do not
  // run into the restricted mode.
  std::filesystem::permissions(dir.path, std::filesystem::perms::owner_all);
  // Root ignores permission bits, so the write would succeed there and the storage error could not
  // be expected.
  if (::geteuid() != 0) {
    EXPECT_EQ(a.value.dump(), R"({"error":"storage"})");
    // A failed write must not leave the setting switched on in memory only.
    EXPECT_FALSE(invoke("update_notice_get").value["enabled"].get<bool>());
  }
}

// The least an installer needs from its application: it discards install states, has no tray to
// rebuild and gives no answer about a restart.
struct NoTrayInstallerApp : update_notice::InstallerApp {
  void emit_install_state(const update_notice::UpdateInstallState&) override {}
  std::optional<bool> swap_restart_ready(bool) override { return std::nullopt; }
  void rebuild_tray() override {}
};

TEST_F(Commands, InstallStateNumbersRiseAndNothingWaitsToBeInstalled) {
  states.installer_state = std::make_shared<update_notice::UpdateInstaller>(
      std::make_shared<NoTrayInstallerApp>(), std::make_shared<update_notice::AnnouncedReleaseSlot>(),
      update_notice::Version{0, 8, 6}, update_notice::builtin_settings(), rt, nullptr);
  auto first = invoke("update_install_get");
  auto second = invoke("update_install_get");
  EXPECT_TRUE(first.answered_inside_call);
  EXPECT_EQ(first.value["phase"], "idle");
  EXPECT_EQ(second.value["seq"].get<std::uint64_t>(), first.value["seq"].get<std::uint64_t>() + 1);
  // The phase is still idle, so applying is refused with an object and no restart is tried.
  EXPECT_EQ(invoke("update_install_apply").value.dump(), R"({"error":"notReady"})");
}

}  // namespace
}  // namespace brindlex::testing
