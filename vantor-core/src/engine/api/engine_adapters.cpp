/*
 * Builds, from the engine record, what the method groups and a settings change need in order to
 * act on the running engine. Transfers and peers get a bundle of parts for each request, while two
 * adapter classes implement the interfaces through which peer operations and settings changes
 * reach the hub, clipboard, discovery and transfers. The peer adapter locks a weak reference on
 * each call and does nothing once the engine is gone; the settings adapter keeps the engine alive
 * for as long as it exists itself.
 */
#include "engine/api/engine_adapters.hpp"

#include "clipboard/private_copy.hpp"
#include "engine/engine_parts.hpp"
#include "util/log.hpp"
#include "transfer/store_jobs.hpp"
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
    // An engine may run without relays, so the pointer is tested as well as the engine.
    if (auto e = engine_.lock(); e && e->parts->relays) e->parts->relays->wake->signal();
  }
  awaitable<void> set_own_secret(SecretArray<32> secret) override {
    auto e = engine_.lock();
    if (!e) co_return;
    // Copied out of the slot first: no lock is held across the send.
    auto service = *e->parts->discovery.lock_ignoring_poison();
    // The strong reference goes before the wait, so a slow send does not keep the engine record
    // alive; the copied `service` is all the send needs. With no service in the slot the call ends
    // without doing anything.
    e.reset();
    if (service) co_await service->set_own_secret(std::move(secret));
  }
  awaitable<void> refresh_discovery_keys() override {
    // Here the strong reference moves into the awaited operation, which works on the record
    // itself, unlike set_own_secret above.
    if (auto e = engine_.lock()) co_await peer_table::refresh_discovery_keys(std::move(e));
  }
  awaitable<void> reload_peer(std::string peer_id) override {
    if (auto e = engine_.lock()) co_await peer_table::reload(std::move(e), std::move(peer_id));
  }

 private:
  std::weak_ptr<EngineRecord> engine_;
};

class EngineChangeTargets : public settings::ChangeTargets {
 public:
  explicit EngineChangeTargets(Engine e) : engine_(std::move(e)) {}

  void clipboard_apply_settings(bool enabled) override {
    // Without a clipboard engine this and the three setters below do nothing.
    if (auto& c = engine_->parts->clipboard) clipboard::engine::apply_settings(c, enabled);
  }
  void clipboard_set_max_size(std::uint64_t bytes) override {
    if (auto& c = engine_->parts->clipboard) c->settings->max_clipboard_size.store(bytes);
  }
  void clipboard_set_deliver_latest(bool on) override {
    if (auto& c = engine_->parts->clipboard) c->settings->deliver_latest_on_reconnect.store(on);
  }
  void discard_pending_clipboard_item() override {
    if (auto& c = engine_->parts->clipboard) clipboard::engine::discard_latest(*c->latest.lock_ignoring_poison());
  }
  // Starts from the device's current parameters so that platform, name and client text are kept,
  // then overwrites the fields a settings change carries. The clipboard size comes from `p`,
  // replacing the one local_params_of filled in.
  void send_local_session_params(settings::LocalSessionParams p) override {
    auto params = local_params_of(*engine_);
    params.max_message_size = p.max_message_size;
    params.max_clipboard_size = p.max_clipboard_size;
    params.max_transfers = p.max_transfers;
    params.transfer_window = p.transfer_window;
    params.partial_resume = p.partial_resume;
    engine_->parts->hub.set_local_params(std::move(params));
  }
  awaitable<void> apply_storage_limits(settings::IncomingDir dir, std::uint64_t margin) override {
    auto transfers = engine_->parts->transfers;
    // The job owns its path and margin, so it does not depend on this function's parameters while
    // it runs against the receiver state.
    auto job = [path = std::move(dir.path), margin](transfer::receiver::ReceiverState& rs) {
      return transfer::engine::set_storage_limits(rs, path, margin);
    };
    auto done = co_await transfer::engine::run_receiver_job(transfers->rt, transfers->store, std::move(job));
    // The function returns nothing, so a failure is only logged and the caller carries on as if
    // the limits had been taken.
    if (!done) log::warn(LOG, "the transfer engine kept its storage limits", {{"error", done.error().fmt()}});
  }
  void publish_settings_changed(std::vector<settings::SettingItem> items) override {
    protocol::ipc::Event ev{protocol::ipc::SettingsChanged{std::move(items)}};
    events::publish(*engine_->events, ev);
  }

 private:
  static constexpr std::string_view LOG = "vantor_core::engine";
  Engine engine_;
};

}  // namespace

// Takes the lock on the name cell, so a caller must not hold it. Without settings the clipboard
// size keeps the default of LocalParams.
session::hub::LocalParams local_params_of(EngineRecord& engine) {
  session::hub::LocalParams p;
  p.platform = engine.platform;
  p.name = *engine.display_name.lock_ignoring_poison();
  p.client = engine.agent;
  if (engine.parts && engine.parts->settings) p.max_clipboard_size = engine.parts->settings->max_clipboard_size();
  return p;
}

std::shared_ptr<settings::ChangeTargets> change_targets(const Engine& engine) {
  return std::make_shared<EngineChangeTargets>(engine);
}

// The name pointer uses shared_ptr's aliasing form: it points at the cell but shares ownership of
// the whole record, so the engine record lives at least as long as the returned source.
settings::LocalSessionSource session_source(const Engine& engine) {
  settings::LocalSessionSource s;
  // Shares the record's own name cell, so the snapshot reads the current name.
  s.device_name = std::shared_ptr<Mutexed<std::string>>(engine, &engine->display_name);
  s.client_text = engine->agent;
  return s;
}

// The runtime goes in as a plain pointer into the engine record, so the bundle must not outlive
// the engine; dispatch holds the context until the method is done. The wake callback owns its copy
// of `cache`.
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
