#include "engine/relay/refresh.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crypto/derive.hpp"
#include "engine/provision/refresh_map.hpp"
#include "engine/provision/renewal.hpp"
#include "engine/relay/accept.hpp"
#include "engine/relay/status.hpp"
#include "rt/select.hpp"

namespace vantor::engine::relay {
namespace {

namespace api = protocol::api;
namespace ipc = protocol::ipc;

constexpr api::Minor RELAY_EVENT_MINOR = 1;
constexpr api::Minor PROVISION_STATE_MINOR = 2;

// Equal length and every token equal, each compared without an early exit.
bool same_tokens(const TokenList& a, const TokenList& b) {
  if (a.size() != b.size()) return false;
  bool same = true;
  for (std::size_t i = 0; i < a.size(); ++i) same &= ct_equal(a[i].reveal(), b[i].reveal());
  return same;
}

struct Flags {
  bool shared = false;
  bool provisioned = false;
};

Flags flags_of(const RelayKey& key, const store::RelayConfiguration& config) {
  Flags f;
  if (key.supplied_by) return f;
  for (const auto& r : config.relays) {
    if (r.url != key.url) continue;
    f.shared = f.shared || r.shared;
    f.provisioned = f.provisioned || r.provisioned;
  }
  return f;
}

void start_listener(const ContextPtr& ctx, std::unordered_map<RelayKey, ListenerEntry, RelayKeyHash>& table,
                    const RelayKey& key, PlanEntry& planned, Flags flags) {
  rt::WatchSender<TokenList> token_set(ctx->rt.executor(), std::move(planned.tokens));
  auto handle = relay_client::listener::spawn(ctx->rt.executor(), ctx->relays.tls,
                                              relay_client::RelayTarget{key.url, planned.access_token.clone()},
                                              token_set.subscribe(), ctx->timings.listener);
  auto incoming = std::move(handle.incoming);
  auto share = std::make_shared<relay_client::listener::ListenerHandle>(std::move(handle));
  ListenerEntry entry(std::move(planned.access_token), std::move(token_set), share);
  entry.forward_task = rt::spawn(ctx->rt.executor(), forward_accepts(ctx, share, std::move(incoming)), "relay accepts");
  entry.status_task = rt::spawn(ctx->rt.executor(), watch_status(ctx, share), "relay status watch");
  entry.shared = flags.shared;
  entry.provisioned = flags.provisioned;
  table.emplace(key, std::move(entry));
}

struct Stopped {};

// Turns the engine's stop signal (a change, or its writer gone) into one message. The
// helpers here are function objects that co_spawn owns: their captures live in it.
void forward_stop(const rt::Executor& ex, rt::WatchReceiver<bool> stop, std::shared_ptr<rt::Inbox<Stopped>> box) {
  boost::asio::co_spawn(
      ex,
      [stop = std::move(stop), box = std::move(box)]() mutable -> boost::asio::awaitable<void> {
        co_await stop.changed();
        box->try_send(Stopped{});
      },
      boost::asio::detached);
}

// Every change of one status watch as `true`, then `false` once its writer is gone.
template <class T>
void forward_changes(const rt::Executor& ex, rt::WatchReceiver<T> watch, std::shared_ptr<rt::Inbox<bool>> box) {
  boost::asio::co_spawn(
      ex,
      [watch = std::move(watch), box = std::move(box)]() mutable -> boost::asio::awaitable<void> {
        for (;;) {
          const bool changed = co_await watch.changed();  // named: see watch.hpp on GCC 12
          if (!changed) break;
          if (!box->try_send(true)) co_return;  // the status task has ended
        }
        box->try_send(false);
      },
      boost::asio::detached);
}

// Shuts an inbox when its reader goes, so the helpers feeding it end too.
template <class T>
struct ShutOnExit {
  std::shared_ptr<rt::Inbox<T>> box;
  ~ShutOnExit() { box->shut(); }
};

void publish(Context& ctx, const RelayStatus& status, bool removed, api::Minor lowest) {
  if (!ctx.publish) return;
  const ipc::Event event{ipc::RelayChanged{status, removed}};
  ctx.publish(event, lowest);
}

}  // namespace

void reconcile(const ContextPtr& ctx, ListenPlan& plan, const store::RelayConfiguration& config) {
  auto table = ctx->relays.listeners->lock_ignoring_poison();
  std::erase_if(*table, [&](const auto& kv) {
    auto planned = plan.find(kv.first);
    if (planned == plan.end()) return true;
    return !ct_equal(kv.second.access_token.reveal(), planned->second.access_token.reveal());
  });
  // Spawning does not wait, so it may happen under the lock.
  for (auto& [key, planned] : plan) {
    const auto flags = flags_of(key, config);
    auto it = table->find(key);
    if (it == table->end()) {
      start_listener(ctx, *table, key, planned, flags);
      continue;
    }
    auto& entry = it->second;
    entry.shared = flags.shared;
    entry.provisioned = flags.provisioned;
    // An unchanged set wakes nobody: the listener registers only real changes.
    if (!same_tokens(entry.tokens.get(), planned.tokens)) entry.tokens.set(std::move(planned.tokens));
    planned.access_token.clear();
  }
}

void publish_status(Context& ctx) {
  auto listeners = ctx.relays.listeners->lock_ignoring_poison();
  auto statuses = ctx.relays.statuses->lock_ignoring_poison();
  for (const auto& [key, entry] : *listeners) {
    auto status = status_entry(key, entry, ctx.refresh_map ? ctx.refresh_map->state_of(key.url)
                                                           : api::ProvisionState::ok);
    auto previous = statuses->find(key);
    if (previous == statuses->end()) {
      publish(ctx, status, false, RELAY_EVENT_MINOR);
      statuses->emplace(key, std::move(status));
      continue;
    }
    const auto& before = previous->second;
    if (before.connection != status.connection || before.failure_reason != status.failure_reason) {
      publish(ctx, status, false, RELAY_EVENT_MINOR);
    } else if (before.provision_state != status.provision_state) {
      publish(ctx, status, false, PROVISION_STATE_MINOR);
    }
    previous->second = std::move(status);  // a change of `shared` alone is stored silently
  }
  for (auto it = statuses->begin(); it != statuses->end();) {
    if (listeners->count(it->first)) {
      ++it;
      continue;
    }
    publish(ctx, it->second, true, RELAY_EVENT_MINOR);
    it = statuses->erase(it);
  }
}  // the status table is released before the listener table

boost::asio::awaitable<void> refresh(ContextPtr ctx) {
  auto read = [](state::OpenedDb& db) { return store::relay_configuration(db); };
  auto config = co_await dbq::run(ctx->rt, ctx->db, std::move(read));
  if (!config) co_return;
  if (ctx->supplied_filter) ctx->supplied_filter(*config);
  const auto own_id = crypto::peer_id(crypto::StaticKey(ctx->static_public));
  auto plan = listen_tokens(own_id, *config, rendezvous_hour(wall_seconds(*ctx)));
  reconcile(ctx, plan, *config);
  publish_status(*ctx);
  if (ctx->refresh_map && provision::plan_renewals(ctx, *config)) publish_status(*ctx);
}  // the plan and the configuration wipe their secrets as they go

boost::asio::awaitable<void> refresh_tick(ContextPtr ctx) {
  auto ex = ctx->rt.executor();
  auto stop_box = rt::Inbox<Stopped>::bounded(ex, 1);
  const ShutOnExit<Stopped> shut_stop{stop_box};
  forward_stop(ex, ctx->stop, stop_box);
  rt::Select select(ctx->wake->inbox(), *stop_box);
  auto next_tick = Clock::now();  // the first tick is due at once
  co_await refresh(ctx);
  for (;;) {
    auto woke = co_await select.next(next_tick);
    if (woke.index() == 2) co_return;                                     // the engine stops
    if (woke.index() == 1 && !std::get<1>(woke)) co_return;              // the wake-up is gone
    if (woke.index() == 0) {
      next_tick += ctx->timings.refresh_interval;
      if (next_tick <= Clock::now()) next_tick = Clock::now() + ctx->timings.refresh_interval;
    }
    co_await refresh(ctx);
  }
}

boost::asio::awaitable<void> forward_accepts(ContextPtr ctx, ListenerShare listener,
                                             rt::Receiver<relay_client::listener::Announcement> incoming) {
  // Spawned under the listener table's lock, where a strand may start us inline: the
  // real work begins once our spawner has moved on.
  co_await boost::asio::post(ctx->rt.executor(), boost::asio::use_awaitable);
  for (;;) {
    auto next = co_await incoming.receive();
    if (!next) co_return;
    rt::spawn(ctx->rt.executor(), accept_relayed(std::move(*next), ctx, listener), "relayed accept");
  }
}

boost::asio::awaitable<void> watch_status(ContextPtr ctx, ListenerShare listener) {
  auto ex = ctx->rt.executor();
  // As above: publishing takes the listener table's lock, which our spawner may hold.
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
  // Unbounded: fed only by our own listener's state changes, which its back-off paces.
  auto box = rt::Inbox<bool>::unbounded(ex);
  const ShutOnExit<bool> shut{box};
  forward_changes(ex, listener->status, box);
  forward_changes(ex, listener->failure, box);
  forward_changes(ex, listener->failed_attempts, box);
  listener.reset();  // the helpers hold what they need; the listener's life is not ours to extend
  for (;;) {
    auto changed = co_await box->receive();
    if (!changed || !*changed) co_return;  // the listener has ended
    publish_status(*ctx);
    ctx->wake->signal();
  }
}

}  // namespace vantor::engine::relay
