#include "engine/provision/renewal.hpp"

#include <limits>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/relay/refresh.hpp"
#include "engine/relay/status.hpp"
#include "relay_client/token_api.hpp"
#include "relay_client/url.hpp"
#include "rt/on_strand.hpp"
#include "rt/task.hpp"
#include "store/provisioned.hpp"

namespace vantor::engine::provision {
namespace {

namespace token_api = relay_client::token_api;
using namespace boost::asio::experimental::awaitable_operators;
using relay::ContextPtr;
using relay::RelayKey;

std::int64_t expiry_of(std::uint64_t e) {
  constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(e, MAX));
}

// The relay's hint in seconds, at most hint_max (no jitter for renewals).
Clock::duration capped_hint(std::uint64_t hint_s, const RefreshTiming& t) {
  const auto max_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.hint_max).count());
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(hint_s, max_s)));
}

bool link_connected(const ContextPtr& ctx, const std::string& url) {
  return relay::status_of(*ctx->relays.listeners, RelayKey{url, std::nullopt}).connected;
}

// Stores the answer of the token service under an optimistic check: only a row that
// still holds the token we presented changes.
boost::asio::awaitable<Result<bool, state::StateError>> store_token(const ContextPtr& ctx, const std::string& url,
                                                                    const SecretBytes& presented,
                                                                    std::optional<SecretArray<32>> new_token,
                                                                    std::int64_t expires_at) {
  auto job = [url, presented = presented.clone(), new_token = std::move(new_token),
              expires_at](state::OpenedDb& db) -> store::DbResult<bool> {
    std::optional<ByteView> fresh;
    if (new_token) fresh = ByteView(new_token->reveal());
    return store::update_provisioned_token(db, url, presented.reveal(), fresh, expires_at);
  };
  co_return co_await dbq::run_write(ctx->rt, ctx->db, std::move(job));
}

boost::asio::awaitable<void> issue_steps(const ContextPtr& ctx, const std::string& url, const std::string& key,
                                         std::uint64_t generation, const relay_client::CanonicalRelayUrl& address,
                                         const SecretBytes& current) {
  auto& map = *ctx->refresh_map;
  auto answer = co_await token_api::issue(ctx->relays.tls, address, ctx->timings.token_exchange);
  if (!map.is_current(key, generation)) co_return;
  const auto now = relay::mono_now(*ctx);
  if (auto* issued = std::get_if<token_api::Issued>(&answer)) {
    auto stored = co_await store_token(ctx, url, current, issued->token, expiry_of(issued->expires_at));
    // Nothing changed (the relay went, or its token changed meanwhile) or the store
    // failed: the entry keeps reissue set and the next pass issues again.
    if (!stored || !*stored) co_return;
    map.restart_after_new_token(key);
    ctx->wake->signal();  // the next pass restarts the listener with the new token
    co_return;
  }
  RetryOutcome retry;
  if (auto* r = std::get_if<token_api::RateLimited>(&answer)) {
    retry = {RetryKind::rate_limited, false, r->retry_after_s};
  } else if (auto* b = std::get_if<token_api::Busy>(&answer)) {
    retry = {RetryKind::busy, false, b->retry_after_s};
  } else if (auto* off = std::get_if<token_api::IssuanceOff>(&answer)) {
    retry = {RetryKind::issuance_off, false, off->retry_after_s};
  } else if (auto* o = std::get_if<token_api::Overloaded>(&answer)) {
    retry = {RetryKind::failure, false, o->retry_after_s};
  } else if (auto* f = std::get_if<token_api::Failed>(&answer)) {
    retry = {RetryKind::failure, f->not_found, 0};
  } else {
    retry = {RetryKind::failure, false, 0};  // unreachable, TLS failure
  }
  map.schedule_retry(key, generation, retry, now);
}

}  // namespace

bool plan_renewals(const ContextPtr& ctx, const store::RelayConfiguration& config) {
  auto& map = *ctx->refresh_map;
  const auto now = relay::mono_now(*ctx);
  const auto unix_now = relay::wall_seconds(*ctx);
  const bool browser = ctx->host_kind == relay::HostKind::browser;

  std::set<std::string, std::less<>> keep;
  for (const auto& r : config.relays)
    if (r.provisioned) keep.insert(relay_client::normalize_relay_url(r.url));
  map.prune(keep);

  bool changed = false;
  for (const auto& r : config.relays) {
    if (!r.provisioned) continue;
    auto key = relay_client::normalize_relay_url(r.url);
    const auto health = relay::status_of(*ctx->relays.listeners, RelayKey{r.url, std::nullopt});
    // Taken even for a connected relay: the expiry counts only at the run's first sight.
    const bool first = map.first_sight(key);
    if (health.connected) {
      changed = map.clear_when_connected(r.url) || changed;
      continue;
    }
    const bool trouble = browser ? health.failures >= 3 : health.token_refused;
    const bool expired = first && r.token_expires_at && *r.token_expires_at < unix_now;
    auto claimed = map.claim(key, now, trouble, expired);
    if (!claimed) continue;
    rt::spawn(ctx->rt.executor(), renewal_task(r.url, std::move(key), ctx, claimed->first, claimed->second),
              "relay token renewal");
  }
  return changed;
}

boost::asio::awaitable<void> renew(ContextPtr ctx, std::string url, std::string key, std::uint64_t generation,
                                   RenewalMode mode) {
  auto& map = *ctx->refresh_map;
  auto address = relay_client::canonical_relay_url(url);
  if (!address) co_return;
  auto read = [url](state::OpenedDb& db) { return store::relay_token(db, url); };
  auto token = co_await dbq::run(ctx->rt, ctx->db, std::move(read));
  if (!token || !*token) co_return;  // gone, no longer provisioned, or unreadable
  const SecretBytes current = std::move(**token);  // wiped when the attempt ends
  const auto timing = map.settings();

  if (mode == RenewalMode::issue) {
    map.mark_renewing(key, generation);
    co_await issue_steps(ctx, url, key, generation, *address, current);
    co_return;
  }

  // Whatever the answer, no further renewal of this relay starts within 15 minutes.
  map.set_deadline_from(key, generation, relay::mono_now(*ctx), timing.renew_interval);
  auto answer = co_await token_api::renew(ctx->relays.tls, *address, current.clone(), ctx->timings.token_exchange);
  if (!map.is_current(key, generation)) co_return;
  const auto now = relay::mono_now(*ctx);
  if (auto* renewed = std::get_if<token_api::Renewed>(&answer)) {
    // Stored or not (a lost update keeps the old expiry, which the next refusal renews
    // again), the state follows the link: ok only once connected.
    [[maybe_unused]] auto stored =
        co_await store_token(ctx, url, current, std::nullopt, expiry_of(renewed->expires_at));
    if (map.take_state(key, generation, link_connected(ctx, url))) relay::publish_status(*ctx);
  } else if (std::holds_alternative<token_api::Refused>(answer)) {
    map.mark_refused(key, generation);
    relay::publish_status(*ctx);
    map.mark_renewing(key, generation);
    co_await rt::sleep_for(map.refusal_wait());
    if (!map.is_current(key, generation)) co_return;
    if (link_connected(ctx, url)) {
      map.reset(key, generation);  // the refusal was passing
      co_return;
    }
    co_await issue_steps(ctx, url, key, generation, *address, current);
  } else if (auto* limited = std::get_if<token_api::RateLimited>(&answer)) {
    map.set_deadline(key, generation, now, std::max(timing.renew_interval, capped_hint(limited->retry_after_s, timing)));
  } else if (auto* failed = std::get_if<token_api::Failed>(&answer)) {
    map.schedule_retry(key, generation, {RetryKind::failure, failed->not_found, 0}, now);
  }
  // Unreachable: the renewal deadline set above spaces the next attempt.
}

boost::asio::awaitable<void> renewal_task(std::string url, std::string key, ContextPtr ctx, std::uint64_t generation,
                                          RenewalMode mode) {
  co_await renew(ctx, url, key, generation, mode);
  ctx->refresh_map->finish_running(key, generation);
  relay::publish_status(*ctx);
  schedule_wake(ctx, key, generation);
}

void schedule_wake(const ContextPtr& ctx, const std::string& key, std::uint64_t generation) {
  auto deadline = ctx->refresh_map->wake_deadline(key, generation);
  if (!deadline) return;
  rt::spawn(ctx->rt.executor(), wake_task(*deadline, ctx->stop, ctx), "relay renewal wake");
}

boost::asio::awaitable<void> wake_task(Clock::time_point deadline, rt::WatchReceiver<bool> stop, ContextPtr ctx) {
  if (stop.has_changed() || stop.writer_gone()) co_return;
  // Ends by itself at the deadline or at the engine's stop, whichever comes first.
  auto race = stop.changed() || rt::sleep_until(deadline);
  auto woke = co_await rt::on_strand(std::move(race));
  if (woke.index() == 1) ctx->wake->signal();
}

}  // namespace vantor::engine::provision
