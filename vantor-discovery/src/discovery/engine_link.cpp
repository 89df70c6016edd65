/*
 * Adapts the discovery service to the engine's link interface. The starter runs the backend,
 * passes it and its browse results to the service, and wraps the resulting handle and event
 * receiver in one object. Commands then go down through the handle and events come back through
 * next_result, with peers and results rebuilt in the receiving side's own types.
 */
#include "discovery/engine_link.hpp"

#include "discovery/backend.hpp"
#include "discovery/service.hpp"
#include "rt/channel.hpp"

namespace vantor::discovery {

namespace {

namespace link = engine::discovery_link;
using boost::asio::awaitable;

class ServiceLink final : public link::Service {
 public:
  explicit ServiceLink(service::Started started) : handle_(std::move(started.handle)), events_(std::move(started.events)) {}

  awaitable<bool> set_peer_secrets(std::vector<link::PeerSecret> peers) override {
    std::vector<service::PeerSecret> list;
    for (auto& p : peers) list.push_back({std::move(p.peer_id), std::move(p.secret)});
    auto sent = co_await handle_.set_peer_secrets(std::move(list));
    // True means the command was handed to the task, not that the new list is already in force:
    // the command carries no reply. False means the service has ended.
    co_return static_cast<bool>(sent);
  }
  // A new label makes the service announce afresh on the changed network.
  // An ended service refuses it; nothing is left to advertise then.
  awaitable<void> set_own_secret(SecretArray<32> secret) override {
    (void)co_await handle_.set_own_secret(std::move(secret));
  }
  awaitable<void> network_changed() override { (void)co_await handle_.renew_label(); }
  awaitable<void> stop() override { co_await handle_.stop(); }
  awaitable<std::optional<link::Result>> next_result() override {
    auto ev = co_await events_.receive();
    // The task holds the sending end, so an empty receive means it has ended; the engine sees that
    // as nullopt.
    if (!ev) co_return std::nullopt;
    if (auto* found = std::get_if<service::event::Found>(&*ev)) co_return link::Result{link::Found{found->peer_id, found->addresses}};
    co_return link::Result{link::Lost{std::get<service::event::Lost>(*ev).peer_id}};
  }

 private:
  service::DiscoveryHandle handle_;
  rt::Receiver<service::DiscoveryEvent> events_;
};

}  // namespace

engine::discovery_link::Starter system_starter() {
  return [](rt::Runtime& rt, link::StartArgs args) -> Result<std::shared_ptr<link::Service>, std::string> {
    auto backend = backend::run(rt);
    if (!backend) return unexpected(backend.error().display());
    std::vector<service::PeerSecret> peers;
    for (auto& p : args.peers) peers.push_back({std::move(p.peer_id), std::move(p.secret)});
    auto started = service::start(rt, std::move(backend->backend), std::move(backend->browse), args.port,
                                  std::move(args.own_secret), std::move(peers));
    // The service registers before it spawns its task, so a refused registration surfaces here,
    // with the backend already moved into the call.
    if (!started) return unexpected(started.error().display());
    return std::shared_ptr<link::Service>(std::make_shared<ServiceLink>(std::move(*started)));
  };
}

}  // namespace vantor::discovery
