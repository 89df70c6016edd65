/*
 * Puts a real command handler on top of in-memory fakes, so that a test can call a command by name
 * and look at what it did. HandlerFixture builds the fakes, gives them to make_command_handler and
 * keeps them as members; each fake returns what the test put in its fields or records what it was
 * asked to do. A call enters through invoke() with JSON text or through invoke_json() with a ready
 * value, and the test thread blocks until the callback has filled a promise. Recorded events,
 * exits, dialogs and opened items sit behind a mutex in their fake.
 */
#pragma once
// The application around the command handler, made of parts a test can look into: the
// shell's handle (events, exit requests), a desktop whose dialogs and autostart entry the
// test scripts, and the registered states. invoke() waits for the one answer.
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/handler.hpp"
#include "records/strict_json.hpp"
#include "rt/runtime.hpp"
#include "send_flow/fake_host.hpp"
#include "send_flow/temp_dir.hpp"
#include "tray/drop.hpp"
#include "tray/tray_state.hpp"
#include "update_notice/apply.hpp"
#include "update_notice/notice.hpp"

namespace brindlex::testing {

using Json = nlohmann::ordered_json;

struct FakeApp : shell::AppHandle {
  std::mutex mu;
  std::vector<std::string> events;  // "name payload"
  std::vector<int> exits;
  // Name and payload become one string, so a null payload reads "engine-transfers-reset null". The
  // JSON type keeps insertion order, which makes the order of keys part of what a test compares.
  void emit(std::string_view event, Json payload) override {
    std::lock_guard l(mu);
    events.push_back(std::string(event) + " " + payload.dump());
  }
  bool show_main_window() override { return true; }
  void request_exit(int code) override {
    std::lock_guard l(mu);
    exits.push_back(code);
  }
  std::optional<bool> main_window_visible() override { return false; }
  std::optional<bool> main_window_focused() override { return false; }
  // Runs the job on the calling thread before returning, so its effects are visible at once. A job
  // that waits for its caller to go on would hang.
  void run_blocking(std::function<void()> job) override { job(); }
  // Empties the list under the lock, so an event is handed out once and a second call returns only
  // what came later.
  std::vector<std::string> take_events() {
    std::lock_guard l(mu);
    return std::exchange(events, {});
  }
};

struct FakePlatform : commands::DesktopPlatform {
  std::mutex mu;
  std::optional<std::filesystem::path> folder;  // the next folder dialog's choice
  std::vector<std::filesystem::path> files;     // the next file dialog's choice
  int dialogs = 0;
  vantor::Result<bool, commands::AutostartError> autostart = false;
  std::optional<commands::AutostartError> set_fails;
  std::vector<bool> autostart_writes;
  bool opener_works = true;
  std::vector<std::string> opened;
  std::vector<std::filesystem::path> revealed;
  bool reveal_works = true;

  // The body runs when the coroutine is awaited, so that is when dialogs goes up. Nothing suspends
  // while the lock is held. The scripted choice is copied, not used up: later dialogs get it again
  // until the test changes it.
  boost::asio::awaitable<std::optional<std::filesystem::path>> pick_folder() override {
    std::lock_guard l(mu);
    ++dialogs;
    co_return folder;
  }
  boost::asio::awaitable<std::vector<std::filesystem::path>> pick_files() override {
    std::lock_guard l(mu);
    ++dialogs;
    co_return files;
  }
  vantor::Result<bool, commands::AutostartError> autostart_enabled() override { return autostart; }
  // A scripted failure returns before anything is recorded. A successful write is recorded but
  // leaves autostart as it was, so autostart_enabled() goes on returning the scripted value.
  vantor::Result<void, commands::AutostartError> set_autostart(bool on) override {
    if (set_fails) return vantor::unexpected(*set_fails);
    autostart_writes.push_back(on);
    return {};
  }
  bool open_web_page(const std::string& url) override {
    std::lock_guard l(mu);
    opened.push_back(url);
    return opener_works;
  }
  bool show_item(const std::filesystem::path& file) override {
    std::lock_guard l(mu);
    revealed.push_back(file);
    return reveal_works;
  }
};

// Staging and tray state exist from the start; the other pointers are null until a fixture or test
// fills them.
struct FakeStates : commands::AppStates {
  std::shared_ptr<engine_bridge::EngineBridge> bridge_state;
  std::shared_ptr<update_notice::UpdateNotice> notice_state;
  std::shared_ptr<update_notice::UpdateInstaller> installer_state;
  std::shared_ptr<tray::Staging> staging_state = std::make_shared<tray::Staging>();
  std::shared_ptr<send_flow::SendFlowState> send_state;
  std::shared_ptr<tray::TrayState> tray_state = std::make_shared<tray::TrayState>(engine_view::EngineSnapshot{});

  std::shared_ptr<engine_bridge::EngineBridge> bridge() override { return bridge_state; }
  std::shared_ptr<update_notice::UpdateNotice> notice() override { return notice_state; }
  std::shared_ptr<update_notice::UpdateInstaller> installer() override { return installer_state; }
  std::shared_ptr<tray::Staging> staging() override { return staging_state; }
  std::shared_ptr<send_flow::SendFlowState> send() override { return send_state; }
  std::shared_ptr<tray::TrayState> tray() override { return tray_state; }
  bool in_app_update() override { return false; }
};

struct Answer {
  bool ok = false;
  Json value;
  // True when the answer was there as soon as invoke() returned. An answer from another thread can
  // be that quick too, so only false proves that it came later.
  bool answered_inside_call = false;
};

class HandlerFixture : public ::testing::Test {
 protected:
  HandlerFixture() {
    states.send_state = send_host.state;
    handler = commands::make_command_handler(commands::CommandEnv{
        rt, app, platform, states, send_host,
        commands::CommandSettings{"0.8.6", "wss://relay.example.test", "www.example.test"}});
  }

  Answer invoke(const std::string& name, const char* args_json = "{}") {
    auto args = records::parse_strict(args_json);
    EXPECT_TRUE(args) << args_json;
    return invoke_json(name, args ? *args : Json::object());
  }
  Answer invoke_json(const std::string& name, Json args) {
    // The lambda shares the promise, which keeps the lambda copyable. This local copy also keeps
    // the promise alive, so a callback that is dropped without being called leaves get() waiting
    // instead of throwing. A second answer would make set_value throw.
    auto done = std::make_shared<std::promise<Answer>>();
    auto fut = done->get_future();
    handler->invoke(name, std::move(args), [done](vantor::Result<Json, Json> r) {
      Answer a;
      a.ok = r.has_value();
      a.value = r ? std::move(*r) : std::move(r.error());
      done->set_value(std::move(a));
    });
    // Must come before get(), which waits for the answer and leaves the future empty.
    const bool inside = fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    Answer a = fut.get();
    a.answered_inside_call = inside;
    return a;
  }

  // The order of members matters: send_host is built from dir.path, and the handler comes last so
  // that it is destroyed before the runtime and the fakes it was given.
  TempDir dir;
  vantor::rt::Runtime rt{2, 2};
  FakeApp app;
  FakePlatform platform;
  FakeHost send_host{dir.path};
  FakeStates states;
  std::unique_ptr<shell::CommandHandler> handler;
};

}  // namespace brindlex::testing
