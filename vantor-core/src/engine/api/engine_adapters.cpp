#include "engine/api/engine_adapters.hpp"

#include "engine/engine_parts.hpp"
#include "engine/peer_table.hpp"
#include "engine/reconcile.hpp"

namespace vantor::engine::api {
namespace {

using boost::asio::awaitable;

// Holds the engine weakly: a revocation's follow-up must not keep a stopped engine.
class EnginePeerEffects : public PeerEffects {
 public:
  explicit EnginePeerEffects(const Engine& e) : engine_(e) {}

  void close_peer(const std::string& peer_id, std::uint32_t code) override {
    if (auto e = engine_.lock()) e->parts->hub.close_peer(peer_id, code);
  }
  void offer_secrets_update(const std::string& peer_id) override {
    if (auto e = engine_.lock()) e->parts->hub.offer_secrets_update(peer_id);
  }
  void wake_relays() override {
    if (auto e = engine_.lock(); e && e->parts->relays) e->parts->relays->wake->signal();
  }
  awaitable<void> set_own_secret(SecretArray<32> secret) override {
    auto e = engine_.lock();
    if (!e) co_return;
    // Copied out of the slot first: no lock is held across the send.
    auto service = *e->parts->discovery.lock_ignoring_poison();
    e.reset();
    if (service) co_await service->set_own_secret(std::move(secret));
  }
  awaitable<void> refresh_discovery_keys() override {
    if (auto e = engine_.lock()) co_await peer_table::refresh_discovery_keys(std::move(e));
  }
  awaitable<void> reload_peer(std::string peer_id) override {
    if (auto e = engine_.lock()) co_await peer_table::reload(std::move(e), std::move(peer_id));
  }

 private:
  std::weak_ptr<EngineRecord> engine_;
};

}  // namespace

TransferDeps transfer_deps(const RequestContext& ctx, std::uint32_t negotiated) {
  auto& parts = *ctx.engine->parts;
  return TransferDeps{&ctx.engine->runtime, parts.db, parts.transfers,
                      [cache = parts.reconcile] { cache->wake(); }, negotiated};
}

PeerDeps peer_deps(const RequestContext& ctx, std::uint32_t negotiated) {
  auto& parts = *ctx.engine->parts;
  return PeerDeps{&ctx.engine->runtime, parts.db, parts.presence, parts.transfers,
                  std::make_shared<EnginePeerEffects>(ctx.engine), negotiated};
}

}  // namespace vantor::engine::api
