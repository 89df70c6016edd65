// The page inside the real program, read the way an assistive tool reads it: it loads
// from the program's own assets, its status line follows the engine, and a device paired
// with the program's engine shows on the devices screen.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "engine_bridge/daemon_process.hpp"
#include "ipc/client.hpp"
#include "ipc/endpoint.hpp"
#include "program/a11y.hpp"
#include "program/program_env.hpp"
#include "protocol/api_results.hpp"
#include "rt/runtime.hpp"
#include "x11_windows.hpp"

namespace brindlex {
namespace {

namespace ipc = vantor::ipc;
namespace cbor = vantor::protocol::cbor;
using engine_bridge::testing::DaemonProcess;
using testing::ProgramEnv;
using testing::XClient;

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

// Polls what the page shows until `pred` holds of it, for a bounded time.
template <class P>
bool page_shows(const std::string& bus, const std::filesystem::path& scratch, P pred, std::string& last) {
  for (int i = 0; i < 240; ++i) {
    last = testing::accessible_texts(bus, "brindlex", scratch);
    if (pred(last)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

bool has(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }

TEST_F(ProgramEnv, PageShowsTheRunningEngineAndAPairedDevice) {
  testing::A11yBus bus(home.path / "run",
                       {"DBUS_SESSION_BUS_ADDRESS=" + testing::private_bus(), "DISPLAY=" + x.display()});
  ASSERT_FALSE(bus.address().empty()) << testing::read_file(home.path / "run/a11y.log");
  a11y_bus = bus.address();

  XClient xc(x.display());
  ASSERT_GT(start("first"), 0);
  ASSERT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << log("first");

  // The status line names the engine's state and where it runs; nothing is paired yet.
  std::string page;
  EXPECT_TRUE(page_shows(
      a11y_bus, home.path,
      [](const std::string& p) {
        return has(p, "Syncing") && has(p, "Engine runs inside this app") && has(p, "No devices paired");
      },
      page))
      << page << log("first");

  // A second engine, paired with the program's over both engines' sockets.
  testing::TempDir other;
  std::filesystem::create_directories(other.path / "run");
  ::chmod((other.path / "run").c_str(), 0700);
  const char* path = std::getenv("PATH");
  DaemonProcess daemon(other.path / "state",
                       {"HOME=" + other.path.string(), "XDG_RUNTIME_DIR=" + (other.path / "run").string(),
                        "BRINDLEX_KEY_STORE=file", std::string("PATH=") + (path ? path : "/usr/bin:/bin")});
  ASSERT_TRUE(daemon.ready());

  vantor::rt::Runtime rt(1, 1);
  EngineSocket program(rt, home.path / "run");
  EngineSocket second(rt, other.path / "run");
  ASSERT_TRUE(program.ok()) << log("first");
  ASSERT_TRUE(second.ok());
  auto invited = program.call_value(ipc::client::Method::pair_invite);
  ASSERT_TRUE(invited) << invited.error().message;
  auto invite = vantor::protocol::api::decode_invite_result(std::move(*invited));
  ASSERT_TRUE(invite);
  cbor::Map join;
  join.push_back({1, cbor::Value::from_text(invite->link)});
  auto joined_answer = second.call_value(ipc::client::Method::pair_join, std::move(join));
  ASSERT_TRUE(joined_answer) << joined_answer.error().message;
  const auto* m = joined_answer->if_map();
  ASSERT_TRUE(m);
  const auto key1 = std::find_if(m->begin(), m->end(), [](const auto& e) { return e.key == 1; });
  ASSERT_TRUE(key1 != m->end() && key1->value.if_bytes());
  const cbor::Value* handle = &key1->value;
  const vantor::Bytes join_handle = *handle->if_bytes();
  const vantor::Bytes invite_handle(invite->handle.begin(), invite->handle.end());
  ASSERT_TRUE(program.confirm(invite_handle)) << log("first");
  ASSERT_TRUE(second.confirm(join_handle));

  // The devices screen lists it by the name it chose.
  EXPECT_TRUE(page_shows(
      a11y_bus, home.path,
      [](const std::string& p) { return has(p, "test daemon") && !has(p, "No devices paired"); }, page))
      << page << log("first");
}

}  // namespace
}  // namespace brindlex
