#pragma once
// The application as the tray's actions see it: the send-flow fakes, a tray state, a
// settings bridge whose clipboard answer the test gives, and a file dialog the test closes.
#include "fake_tray.hpp"
#include "rt/oneshot.hpp"
#include "send_flow/fake_host.hpp"
#include "snapshots.hpp"
#include "tray/actions.hpp"

namespace brindlex::tray {
using namespace brindlex::testing;
using SE = SettingsCommandError;
using ClipReply = vantor::Result<ClipSendOutcome, SE>;

struct FakeTrayBridge : TrayBridge {
  boost::asio::io_context* io = nullptr;
  int clipboard_requests = 0;
  std::vector<std::string> peers;
  std::optional<vantor::rt::Reply<ClipReply>> pending;  // the engine's answer, held by the test
  std::optional<SE> toggle_error;
  int toggles = 0;
  boost::asio::awaitable<ClipReply> send_current_clipboard(std::vector<std::string> to) override {
    ++clipboard_requests;
    peers = to;
    auto [reply, answer] = vantor::rt::oneshot<ClipReply>(io->get_executor());
    pending = std::move(reply);
    auto got = co_await answer.get();
    co_return got ? std::move(*got) : ClipReply(vantor::unexpected(SE{}));
  }
  boost::asio::awaitable<vantor::Result<void, SE>> toggle_clipboard_sync() override {
    ++toggles;
    if (toggle_error) co_return vantor::unexpected(*toggle_error);
    co_return vantor::Result<void, SE>{};
  }
};

struct FakeTrayApp : FakeHostT<TrayApp> {
  std::shared_ptr<TrayState> tray = std::make_shared<TrayState>(running());
  std::shared_ptr<FakeTrayBridge> settings = std::make_shared<FakeTrayBridge>();
  std::shared_ptr<RecordingTray> native = std::make_shared<RecordingTray>();
  FixedTheme theme_source;
  bool installer = false;
  ApplyUpdateResult apply = ApplyUpdateResult::notReady;
  std::optional<int> exit_code;
  std::vector<std::string> answers;
  int dialogs = 0;
  std::optional<vantor::rt::Reply<send_flow::Files>> dialog;  // an open dialog, closed by the test

  // The tray state shows through the given native tray, else through a recording one.
  explicit FakeTrayApp(std::shared_ptr<NativeTray> shown_by = nullptr) {
    settings->io = &io;
    EXPECT_TRUE(create_icon(*tray, theme_source, shown_by ? shown_by : native));
  }
  void set_engine(const ev::EngineSnapshot& s) {
    fake_bridge->snap = s;
    refresh(*tray, theme_source, s);
    native->calls.clear();
  }

  std::shared_ptr<TrayState> tray_state() override { return tray; }
  std::shared_ptr<TrayBridge> tray_bridge() override { return settings; }
  ThemeSource& theme() override { return theme_source; }
  bool installer_registered() override { return installer; }
  boost::asio::awaitable<ApplyUpdateResult> apply_update() override { co_return apply; }
  void exit(int code) override { exit_code = code; }
  void spawn(std::function<boost::asio::awaitable<void>()> task) override {
    boost::asio::co_spawn(io, task(), boost::asio::detached);
  }
  boost::asio::awaitable<send_flow::Files> pick_files() override {
    ++dialogs;
    auto [reply, answer] = vantor::rt::oneshot<send_flow::Files>(io.get_executor());
    dialog = std::move(reply);
    auto got = co_await answer.get();
    co_return got ? std::move(*got) : send_flow::Files{};
  }
  void show_tray_answer(std::string text) override { answers.push_back(std::move(text)); }

  void click(const std::string& id) {
    on_menu_event(*this, id);
    pump();
  }
  void close_dialog(send_flow::Files files) {
    static_cast<void>(dialog->send(std::move(files)));  // the dialog task is waiting for it
    dialog.reset();
    pump();
  }
};

}  // namespace brindlex::tray
