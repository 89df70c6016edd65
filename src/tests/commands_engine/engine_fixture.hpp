#pragma once
// A desktop process around a real embedded engine: its own state, configuration and
// socket folders, the engine listening on loopback only, no discovery and no system
// clipboard; the page's command handler and the event sink over the bridge it hosts.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "commands/event_sink.hpp"
#include "engine_bridge/hex.hpp"
#include "engine_bridge/host.hpp"
#include "commands/fixture.hpp"
#include "ipc/client.hpp"
#include "ipc/endpoint.hpp"

namespace brindlex::testing {

struct NoTheme : tray::ThemeSource {
  tray::PanelTheme panel_theme() override { return {}; }
  std::optional<tray::WindowTheme> main_window_theme() override { return std::nullopt; }
};

class Desktop {
 public:
  Desktop(vantor::rt::Runtime& rt, const std::string& name) : rt_(rt), send_host(root.path / "appdata") {
    static std::atomic<int> counter{0};
    std::filesystem::create_directories(root.path / "appdata");
    std::filesystem::create_directories(root.path / "config/brindlex");
    std::filesystem::create_directories(root.path / "data");
    std::filesystem::create_directories(root.path / "run");
    ::chmod((root.path / "run").c_str(), 0700);
    std::ofstream(root.path / "config/brindlex/config.toml") << "listen = \"127.0.0.1:0\"\n";
    env = {{"HOME", root.path.string()},
           {"XDG_CONFIG_HOME", (root.path / "config").string()},
           {"XDG_DATA_HOME", (root.path / "data").string()},
           {"XDG_RUNTIME_DIR", (root.path / "run").string()},
           {"BRINDLEX_KEY_STORE", "file"},
           {"BRINDLEX_PIPE_SUFFIX", "cmdtest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)},
           {"HOSTNAME", name}};
    engine_bridge::HostConfig config;
    config.env = [vars = env](std::string_view key) -> std::optional<std::string> {
      auto it = vars.find(std::string(key));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    config.system_clipboard = false;
    config.discovery = false;
    states.send_state = send_host.state;
    sink = commands::make_event_sink(commands::SinkEnv{app, states, send_host, theme, nullptr});
    host = engine_bridge::spawn_host(rt, std::move(config), sink);
    states.bridge_state = host.bridge;
    handler = commands::make_command_handler(commands::CommandEnv{
        rt, app, platform, states, send_host,
        commands::CommandSettings{"0.8.6", "wss://relay.example.test", "www.example.test"}});
  }
  ~Desktop() {
    if (host.bridge) vantor::rt::block_on(rt_, host.bridge->shutdown());
  }

  Answer invoke(const std::string& name, const Json& args = Json::object()) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto fut = done->get_future();
    handler->invoke(name, args, [done](vantor::Result<Json, Json> r) {
      Answer a;
      a.ok = r.has_value();
      a.value = r ? std::move(*r) : std::move(r.error());
      done->set_value(std::move(a));
    });
    return fut.get();
  }

  engine_view::EngineSnapshot snapshot() { return host.bridge->snapshot(); }

  // Polls the bridge's snapshot until `pred` holds; gives up after a bounded number of
  // rounds (the engine works on its own threads meanwhile).
  template <class P>
  bool wait_for(P pred) {
    for (int i = 0; i < 1500; ++i) {
      if (pred(snapshot())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // A second local client on this engine's socket, as another program of the user
  // would be: it makes an invitation and hands over the link the page never sees.
  std::optional<std::pair<std::string, std::string>> invite_over_socket() {
    namespace ipc = vantor::ipc;
    auto ep = ipc::endpoint::pipe_name([this](std::string_view k) -> std::optional<std::string> {
      auto it = env.find(std::string(k));
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    if (!ep) return std::nullopt;
    auto socket = vantor::rt::block_on(rt_, ipc::endpoint::open_client(*ep));
    if (!socket) return std::nullopt;
    auto client = ipc::client::Client::start(std::move(*socket), rt_.executor());
    auto hello = vantor::rt::block_on(rt_, client.hello());
    if (!hello) return std::nullopt;
    client.set_engine_info(*hello);
    auto value = vantor::rt::block_on(rt_, client.call_value(ipc::client::Method::pair_invite, {}));
    std::optional<std::pair<std::string, std::string>> out;
    if (value) {
      auto invite = vantor::protocol::api::decode_invite_result(std::move(*value));
      if (invite) out.emplace(engine_bridge::to_hex(invite->handle), invite->link);
    }
    vantor::rt::block_on(rt_, client.close());
    return out;
  }

  vantor::rt::Runtime& rt_;
  TempDir root;
  std::map<std::string, std::string> env;
  FakeApp app;
  FakePlatform platform;
  FakeHost send_host;
  FakeStates states;
  NoTheme theme;
  std::shared_ptr<engine_view::EngineEventSink> sink;
  engine_bridge::HostHandle host;
  std::unique_ptr<shell::CommandHandler> handler;
};

inline bool running(const engine_view::EngineSnapshot& s) {
  return s.phase == engine_view::Phase::running && s.own.has_value();
}

}  // namespace brindlex::testing
