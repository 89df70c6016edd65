#pragma once
// A second engine for the program's tests: the test daemon in a home of its own, and
// clients on both engines' local sockets through which the two pair, as another
// program of the same user would drive them.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "desktop/support.hpp"
#include "engine_bridge/daemon_process.hpp"
#include "ipc/client.hpp"
#include "ipc/endpoint.hpp"
#include "protocol/api_results.hpp"
#include "rt/runtime.hpp"

namespace brindlex::testing {

namespace ipc = vantor::ipc;
namespace cbor = vantor::protocol::cbor;

// A local client on the engine whose socket lies in `run_dir`, as another program of
// the same user would be. Waits a bounded time for the engine to serve.
class EngineSocket {
 public:
  EngineSocket(vantor::rt::Runtime& rt, const std::filesystem::path& run_dir) : rt_(rt) {
    auto ep = ipc::endpoint::pipe_name([&](std::string_view k) -> std::optional<std::string> {
      if (k == "XDG_RUNTIME_DIR") return run_dir.string();
      return std::nullopt;
    });
    if (!ep) return;
    for (int i = 0; i < 600 && !client_; ++i) {
      auto socket = vantor::rt::block_on(rt_, ipc::endpoint::open_client(*ep));
      if (socket) {
        client_.emplace(ipc::client::Client::start(std::move(*socket), rt_.executor()));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (!client_) return;
    auto hello = vantor::rt::block_on(rt_, client_->hello());
    if (!hello) {
      vantor::rt::block_on(rt_, client_->close());
      client_.reset();
      return;
    }
    client_->set_engine_info(*hello);
  }
  ~EngineSocket() {
    if (client_) vantor::rt::block_on(rt_, client_->close());
  }
  bool ok() const { return client_.has_value(); }

  ipc::client::Answer call(ipc::client::Method m, cbor::Map p = {}) {
    return vantor::rt::block_on(rt_, client_->call(m, std::move(p)));
  }
  vantor::Result<cbor::Value, ipc::client::ClientError> call_value(ipc::client::Method m, cbor::Map p = {}) {
    return vantor::rt::block_on(rt_, client_->call_value(m, std::move(p)));
  }
  // The side's yes to the six digits; refused until the handshake reached them.
  bool confirm(const vantor::Bytes& handle) {
    for (int i = 0; i < 300; ++i) {
      cbor::Map p;
      p.push_back({1, cbor::Value::from_bytes(handle)});
      p.push_back({2, cbor::Value::from_bool(true)});
      if (call(ipc::client::Method::pair_confirm, std::move(p))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  vantor::rt::Runtime& rt_;
  std::optional<ipc::client::Client> client_;
};

// The test daemon with its state and local socket in a folder of its own.
struct SecondEngine {
  TempDir home;
  std::optional<engine_bridge::testing::DaemonProcess> daemon;
  SecondEngine() {
    std::filesystem::create_directories(home.path / "run");
    ::chmod((home.path / "run").c_str(), 0700);
    const char* path = std::getenv("PATH");
    daemon.emplace(home.path / "state",
                   std::vector<std::string>{"HOME=" + home.path.string(),
                                            "XDG_RUNTIME_DIR=" + (home.path / "run").string(),
                                            "BRINDLEX_KEY_STORE=file",
                                            std::string("PATH=") + (path ? path : "/usr/bin:/bin")});
  }
  bool ready() const { return daemon->ready(); }
  std::filesystem::path run_dir() const { return home.path / "run"; }
};

// Pairs the engine behind `inviter` with the one behind `joiner`, each side saying yes
// to the digits. Empty when both confirmed; otherwise what failed.
inline std::string pair_engines(EngineSocket& inviter, EngineSocket& joiner) {
  auto invited = inviter.call_value(ipc::client::Method::pair_invite);
  if (!invited) return "invite: " + invited.error().message;
  auto invite = vantor::protocol::api::decode_invite_result(std::move(*invited));
  if (!invite) return "invite: not an invite result";
  cbor::Map join;
  join.push_back({1, cbor::Value::from_text(invite->link)});
  auto joined = joiner.call_value(ipc::client::Method::pair_join, std::move(join));
  if (!joined) return "join: " + joined.error().message;
  const auto* m = joined->if_map();
  if (!m) return "join: not a map";
  const auto key1 = std::find_if(m->begin(), m->end(), [](const auto& e) { return e.key == 1; });
  if (key1 == m->end() || !key1->value.if_bytes()) return "join: no handle";
  const vantor::Bytes join_handle = *key1->value.if_bytes();
  const vantor::Bytes invite_handle(invite->handle.begin(), invite->handle.end());
  if (!inviter.confirm(invite_handle)) return "the inviter's confirmation was refused";
  if (!joiner.confirm(join_handle)) return "the joiner's confirmation was refused";
  return {};
}

}  // namespace brindlex::testing
