// A background engine for the bridge's attached-mode tests: an engine started with the
// daemon flag on a given state directory, served on this account's socket (the
// endpoint from the environment, as the desktop forms it). Prints "ready" once the
// socket accepts clients and runs until it is killed or its standard input closes.
//
//   brindlex_test_daemon --state-dir DIR [--not-daemon] [--hello-minor N]
//
// --not-daemon starts the engine as a desktop would (the hello's daemon flag false);
// --hello-minor rewrites the minor of the hello answer, for the version checks.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "engine/api/dispatch.hpp"
#include "engine/engine.hpp"
#include "ipc/endpoint.hpp"
#include "ipc/server.hpp"
#include "keystore_os/os_store.hpp"
#include "protocol/api_status.hpp"
#include "rt/runtime.hpp"

namespace {

namespace api = vantor::engine::api;

struct Args {
  std::filesystem::path state_dir;
  bool daemon = true;
  std::optional<std::uint16_t> hello_minor;
};

std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--state-dir" && i + 1 < argc) a.state_dir = argv[++i];
    else if (arg == "--not-daemon") a.daemon = false;
    else if (arg == "--hello-minor" && i + 1 < argc) a.hello_minor = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    else return std::nullopt;
  }
  if (a.state_dir.empty()) return std::nullopt;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse(argc, argv);
  if (!args) {
    std::cerr << "usage: brindlex_test_daemon --state-dir DIR [--not-daemon] [--hello-minor N]\n";
    return 2;
  }
  std::filesystem::create_directories(args->state_dir);
  vantor::rt::Runtime rt(2, 2);
  auto store = vantor::keystore_os::select_key_store(vantor::config::KeyStoreKind::file, args->state_dir);
  if (!store) {
    std::cerr << "key store: " << store.error().fmt() << "\n";
    return 1;
  }
  vantor::engine::StartOptions o;
  o.state_dir = args->state_dir;
  o.device_name = "test daemon";
  o.agent = "brindlex test daemon";
  o.key_store = std::move(*store);
  o.listen = vantor::SocketAddr::v4_loopback(0);
  o.daemon = args->daemon;
  auto engine = vantor::rt::block_on(rt, vantor::engine::start_engine(rt, std::move(o)));
  if (!engine) {
    std::cerr << "engine: " << engine.error().display() << "\n";
    return 1;
  }
  auto endpoint = vantor::ipc::endpoint::pipe_name(vantor::ipc::endpoint::process_environment);
  if (!endpoint) {
    std::cerr << "endpoint: " << endpoint.error().display() << "\n";
    return 1;
  }
  auto service = vantor::ipc::server::engine_service(*engine);
  if (args->hello_minor) {
    const auto minor = *args->hello_minor;
    auto inner = service.dispatch;
    service.dispatch = [inner, minor](api::Request r, api::RequestContext ctx) -> boost::asio::awaitable<api::Outcome> {
      const bool hello = r.method == 0;
      auto out = co_await inner(std::move(r), std::move(ctx));
      if (hello && out && *out) {
        auto decoded = vantor::protocol::api::decode_hello_result(std::move(**out));
        if (decoded) {
          decoded->ipc_minor = minor;
          co_return api::Outcome(std::optional<vantor::protocol::cbor::Value>(
              vantor::protocol::api::encode_hello_result(*decoded)));
        }
      }
      co_return out;
    };
  }
  // The server must start on the engine's runtime.
  std::optional<vantor::Result<vantor::ipc::server::Server, vantor::ipc::endpoint::EndpointError>> server;
  std::promise<void> started;
  boost::asio::post((*engine)->runtime.executor(), [&] {
    server.emplace(vantor::ipc::server::start_with((*engine)->runtime.executor(), std::move(service), *endpoint));
    started.set_value();
  });
  started.get_future().wait();
  if (!*server) {
    std::cerr << "server: " << server->error().display() << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  char buf[64];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  vantor::rt::block_on(rt, [&]() -> boost::asio::awaitable<void> {
    co_await std::move(**server).shutdown();
    co_await vantor::engine::shutdown(*engine);
  }());
  return 0;
}
