#include "engine_bridge/host.hpp"

#include "rt/channel.hpp"

namespace brindlex::engine_bridge {

namespace rt = vantor::rt;

namespace {
boost::asio::awaitable<void> run_host_stub(rt::Receiver<BridgeCommand> commands) {
  for (;;) {
    auto next = co_await commands.receive();
    if (!next) co_return;
  }
}
}  // namespace

HostHandle spawn_host(rt::Runtime& rt, HostConfig config, std::shared_ptr<engine_view::EngineEventSink> sink) {
  (void)config;
  (void)sink;
  auto view = std::make_shared<ViewModel>();
  auto activity = std::make_shared<ClipboardLog>();
  auto [tx, rx] = rt::channel<BridgeCommand>(rt.executor(), rt::Inbox<BridgeCommand>::UNBOUNDED);
  auto bridge = std::make_shared<EngineBridge>(view, activity, tx);
  auto task = rt::spawn(rt.executor(), run_host_stub(std::move(rx)), "engine host");
  return {bridge, task};
}

}  // namespace brindlex::engine_bridge
