/*
 * Obtains an access token for a relay on request and stores the relay with it, or reports why that
 * did not work. A request first looks for a stored relay, then joins or opens a single flight for
 * the normalised URL. The leader looks once more, asks the relay for a token, stores the row and
 * publishes its answer to the requests that joined. What the relay refuses comes back as an
 * outcome; bad input, policy and database failures come back as API errors.
 */
#include "engine/provision/provision.hpp"

#include <limits>

#include "clock/timestamp.hpp"
#include "engine/provision/refresh_map.hpp"
#include "engine/relay/status.hpp"
#include "protocol/error_code.hpp"
#include "store/provisioned.hpp"

namespace vantor::engine::provision {
namespace {

namespace token_api = relay_client::token_api;
using protocol::ErrorCode;

api::ApiError invalid(std::string_view text) { return api::ApiError::invalid_params(text); }

// The leader's hold on its single-flight entry: dropped, the entry goes and the
// channel closes, also when the leader's request is abandoned midway.
class FlightGuard {
 public:
  FlightGuard(RefreshMap& map, std::string key) : map_(map), key_(std::move(key)) {}
  // A second guard for the same key would erase twice, and the later erase could remove the entry
  // of a newer flight.
  FlightGuard(const FlightGuard&) = delete;
  FlightGuard& operator=(const FlightGuard&) = delete;
  ~FlightGuard() { map_.in_flight.lock_ignoring_poison()->erase(key_); }

 private:
  RefreshMap& map_;
  std::string key_;
};

bool well_formed(std::string_view url) {
  constexpr std::string_view SCHEME = "wss://";
  return url.size() > SCHEME.size() && url.substr(0, SCHEME.size()) == SCHEME &&
         url.find_first_of("?#") == std::string_view::npos;
}

boost::asio::awaitable<ProvisionAnswer> wait_for_leader(rt::WatchReceiver<FlightResult> rx) {
  for (;;) {
    // Looks before waiting, since the leader may have published between the join and this point.
    if (auto now = rx.get(); now.finished) co_return std::move(*now.finished);
    if (!co_await rx.changed()) {
      // The channel is closed, but a last value may have been set just before that, so it is read
      // once more.
      if (auto last = rx.get(); last.finished) co_return std::move(*last.finished);
      // The leader's request was dropped before it had an answer.
      co_return ProvisionResult{ProvisionOutcome::unreachable, std::nullopt};
    }
  }
}

// Registered for a provisioned relay, an error for a typed one or a failed job, none
// when nothing is stored under the URL.
boost::asio::awaitable<Result<std::optional<ProvisionResult>, api::ApiError>> registered_or_error(
    relay::ContextPtr ctx, std::string url) {
  auto stored = co_await store_job(ctx, std::move(url));
  if (!stored) co_return unexpected(std::move(stored).error());
  if (!*stored) co_return std::optional<ProvisionResult>{};
  co_return std::optional<ProvisionResult>{ProvisionResult{ProvisionOutcome::registered, std::move(**stored)}};
}

}  // namespace

// Each alternative needs its own line: one without a return would make the lambda yield void for
// it, and std::visit does not compile with differing return types.
ProvisionOutcome outcome_of(const token_api::IssueOutcome& answer) {
  return std::visit(
      [](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, token_api::Issued>) return ProvisionOutcome::registered;
        if constexpr (std::is_same_v<A, token_api::RateLimited>) return ProvisionOutcome::rate_limited;
        if constexpr (std::is_same_v<A, token_api::Busy>) return ProvisionOutcome::busy;
        if constexpr (std::is_same_v<A, token_api::IssuanceOff>) return ProvisionOutcome::issuance_off;
        if constexpr (std::is_same_v<A, token_api::Overloaded>) return ProvisionOutcome::overloaded;
        if constexpr (std::is_same_v<A, token_api::Failed>) return ProvisionOutcome::unsupported;
        if constexpr (std::is_same_v<A, token_api::Unreachable>) return ProvisionOutcome::unreachable;
        if constexpr (std::is_same_v<A, token_api::TlsFailure>) return ProvisionOutcome::tls_failure;
      },
      answer);
}

relay::RelayStatus relay_record(relay::Context& ctx, std::string_view url) {
  const relay::RelayKey key{std::string(url), std::nullopt};
  relay::RelayStatus s;
  s.url = std::string(url);
  s.shared = false;
  s.connection = relay::connection_state_of(*ctx.relays.listeners, key);
  s.failure_reason = relay::failure_reason_of(*ctx.relays.listeners, key);
  // Without a refresh map no refresh state is tracked, and the relay is shown as ok.
  s.provision_state = ctx.refresh_map ? ctx.refresh_map->state_of(url) : ProvisionState::ok;
  return s;
}

// An empty value means no row under this URL, which lets the caller go on to provision it. A relay
// typed in by hand is an error instead, so it is never turned into a provisioned one here.
boost::asio::awaitable<Result<std::optional<relay::RelayStatus>, api::ApiError>> store_job(relay::ContextPtr ctx,
                                                                                           std::string url) {
  auto find = [url](state::OpenedDb& db) { return store::relay_by_url(db.connection, url); };
  auto row = co_await dbq::run(ctx->rt, ctx->db, std::move(find));
  if (!row) co_return unexpected(api::ApiError::from_state_error(std::move(row).error()));
  if (!*row) co_return std::optional<relay::RelayStatus>{};
  if (!(*row)->provisioned) co_return unexpected(invalid(TYPED_RELAY_TEXT));
  co_return std::optional<relay::RelayStatus>{relay_record(*ctx, (*row)->url)};
}

// Stores under the normalised URL, but after a lost insert looks up the requested one, as the
// earlier lookups did.
boost::asio::awaitable<ProvisionAnswer> issue_and_store(relay::ContextPtr ctx, std::string requested,
                                                        std::string normalised,
                                                        relay_client::CanonicalRelayUrl address) {
  auto answer = co_await token_api::issue(ctx->relays.tls, std::move(address), ctx->timings.token_exchange);
  auto* issued = std::get_if<token_api::Issued>(&answer);
  if (!issued) co_return ProvisionResult{outcome_of(answer), std::nullopt};

  // The database takes signed 64-bit times. A larger expiry, such as 2^64 - 1, would turn negative
  // in the cast, so it is cut to 2^63 - 1 first.
  constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto expires_at = static_cast<std::int64_t>(std::min(issued->expires_at, MAX));
  const auto added_at = static_cast<std::int64_t>(std::min(clock::now_unix_ms(), MAX));
  auto add = [normalised, token = issued->token, expires_at, added_at](state::OpenedDb& db) {
    return store::add_provisioned_relay(db, normalised, token.reveal(), expires_at, added_at);
  };
  auto inserted = co_await dbq::run_write(ctx->rt, ctx->db, std::move(add));
  if (!inserted) co_return unexpected(api::ApiError::from_state_error(std::move(inserted).error()));
  if (*inserted) {
    ctx->wake->signal();  // the next refresh pass starts the relay's listener
    co_return ProvisionResult{ProvisionOutcome::registered, relay_record(*ctx, normalised)};
  }
  // Another row came in meanwhile; the token just issued goes unused.
  auto find = [requested](state::OpenedDb& db) { return store::relay_by_url(db.connection, requested); };
  auto row = co_await dbq::run(ctx->rt, ctx->db, std::move(find));
  if (!row) co_return unexpected(api::ApiError::from_state_error(std::move(row).error()));
  // A row that has vanished again gets the same error as a typed relay.
  if (!*row || !(*row)->provisioned) co_return unexpected(invalid(TYPED_RELAY_TEXT));
  co_return ProvisionResult{ProvisionOutcome::registered, relay_record(*ctx, (*row)->url)};
}

boost::asio::awaitable<ProvisionAnswer> provision_relay(relay::ContextPtr ctx, std::string url) {
  // Refuses only in a browser host whose check says tokens are not kept; with no check set the
  // request goes on. It comes first, so nothing is looked up or issued in that case.
  if (ctx->host_kind == relay::HostKind::browser && ctx->keeps_relay_tokens && !ctx->keeps_relay_tokens())
    co_return unexpected(api::ApiError::make(ErrorCode::PolicyDenied, NO_RELAY_TOKENS_TEXT));
  if (!well_formed(url)) co_return unexpected(invalid(URL_FORM_TEXT));
  auto address = relay_client::canonical_relay_url(url);
  if (!address) {
    // An address with a path is a relay URL that cannot be provisioned, hence an outcome and not
    // an invalid-parameter error.
    if (address.error().has_path) co_return ProvisionResult{ProvisionOutcome::unsupported, std::nullopt};
    co_return unexpected(invalid(NOT_A_RELAY_URL_TEXT));
  }
  // An already stored relay is answered here, without opening a flight or contacting the relay.
  auto known = co_await registered_or_error(ctx, url);
  if (!known) co_return unexpected(std::move(known).error());
  if (*known) co_return std::move(**known);

  auto& map = *ctx->refresh_map;
  // Normalised, so that different spellings of one relay URL share a flight.
  auto key = relay_client::normalize_relay_url(url);
  std::optional<rt::WatchSender<FlightResult>> publish;
  std::optional<rt::WatchReceiver<FlightResult>> joined;
  {
    // Search and insertion share one lock, so of several simultaneous requests exactly one becomes
    // leader. The block ends before any wait, and the mutex is not held while the token is
    // fetched.
    auto flights = map.in_flight.lock_ignoring_poison();
    if (auto it = flights->find(key); it != flights->end()) {
      joined = it->second;
    } else {
      publish.emplace(ctx->rt.executor(), FlightResult{});
      flights->emplace(key, publish->subscribe());
    }
  }
  if (joined) co_return co_await wait_for_leader(std::move(*joined));

  // Declared after publish and so destroyed before it: the entry is gone by the time the channel
  // closes, and a new request opens its own flight instead of joining a dead one.
  const FlightGuard guard(map, key);
  // Another leader may have stored the relay and left the map between the first lookup and this
  // flight's start; without this second look a needless token would be issued.
  auto again = co_await registered_or_error(ctx, url);  // a relay may have come in meanwhile
  ProvisionAnswer answer = ProvisionResult{};
  if (!again) {
    answer = unexpected(std::move(again).error());
  } else if (*again) {
    answer = std::move(**again);
  } else {
    answer = co_await issue_and_store(ctx, url, key, std::move(*address));
  }
  // Set before the guard and the sender go, so joined requests get this same answer, errors
  // included. A leader dropped before this line leaves them with unreachable.
  publish->set(FlightResult{answer});
  co_return answer;
}  // the guard removes the entry; then the sender closes the channel

}  // namespace vantor::engine::provision
