#pragma once
// The application around the send flow, made of parts a test can look into: a bridge with
// a settable snapshot and scripted answers, a log of events, and timers the test fires.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>

#include "send_flow/flow.hpp"

namespace brindlex::testing {

struct FakeBridge : send_flow::SendBridge {
  engine_view::EngineSnapshot snap;
  std::map<std::string, transfer_ui::TransferCommandError> fail;  // by file name
  std::vector<std::string> offers;                                 // "peer-letter file"
  engine_view::EngineSnapshot snapshot() override { return snap; }
  boost::asio::awaitable<vantor::Result<void, transfer_ui::TransferCommandError>> send(
      std::string peer, std::filesystem::path file) override {
    offers.push_back(peer.substr(0, 1) + " " + file.string());
    if (auto it = fail.find(file.string()); it != fail.end()) co_return vantor::unexpected(it->second);
    co_return vantor::Result<void, transfer_ui::TransferCommandError>{};
  }
};

template <class Base = send_flow::SendHost>
struct FakeHostT : Base {
  std::shared_ptr<send_flow::SendFlowState> state;
  std::shared_ptr<FakeBridge> fake_bridge = std::make_shared<FakeBridge>();
  bool bridge_registered = true;
  std::vector<std::string> events;  // "name payload"
  int shown = 0;
  std::vector<send_flow::SendTrayView> tray_views;
  struct Timer {
    std::chrono::steady_clock::duration delay;
    std::function<boost::asio::awaitable<void>()> task;
  };
  std::vector<Timer> timers;
  boost::asio::io_context io;

  explicit FakeHostT(std::optional<std::filesystem::path> dir = std::nullopt)
      : state(std::make_shared<send_flow::SendFlowState>(std::move(dir))) {}

  std::shared_ptr<send_flow::SendFlowState> send_state() override { return state; }
  std::shared_ptr<send_flow::SendBridge> bridge() override {
    return bridge_registered ? fake_bridge : nullptr;
  }
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    events.push_back(std::string(event) + " " + payload.dump());
  }
  void show_main_window() override { ++shown; }
  void sync_tray_view(const send_flow::SendTrayView& view) override { tray_views.push_back(view); }
  void spawn_after(std::chrono::steady_clock::duration delay,
                   std::function<boost::asio::awaitable<void>()> task) override {
    timers.push_back({delay, std::move(task)});
  }

  void run(boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
    pump();
  }
  // Runs whatever is ready; tasks that wait on something the test holds stay suspended.
  void pump() {
    for (;;) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }
  // The countdown's time is up: runs the oldest timer's task.
  void fire_timer() {
    auto t = std::move(timers.front());
    timers.erase(timers.begin());
    run(t.task());
  }
  std::vector<std::string> take_events() { return std::exchange(events, {}); }
};
using FakeHost = FakeHostT<>;

}  // namespace brindlex::testing
