#include "engine/dialer/store_host.hpp"

#include "engine/relay/rendezvous.hpp"
#include "rt/semaphore.hpp"
#include "session/sqlite_store.hpp"
#include "store/addresses.hpp"

namespace vantor::engine::dialer {

using boost::asio::awaitable;

SuppliedRelayPolicy supplied_relay_policy(
    std::shared_ptr<relay::ConfirmedRelays> registry,
    std::function<void(const std::string& host, const std::string& peer_id)> unconfirmed_hook) {
  SuppliedRelayPolicy p;
  p.is_confirmed = [registry](std::string_view host) { return registry->contains(host); };
  p.first_report = [registry](std::string_view host) { return registry->report(host); };
  p.unconfirmed_hook = std::move(unconfirmed_hook);
  return p;
}

std::optional<RelayPlan> relay_plan_from(store::RelayConfiguration config, const SuppliedRelayPolicy& policy,
                                         const noise::PublicKey& own_static_public, const std::string& peer_id) {
  filter_supplied_relays(policy, config);
  auto target = relay::dial_token(crypto::StaticKey(own_static_public), peer_id, config);
  if (!target) return std::nullopt;
  RelayPlan plan;
  plan.token = target->token;
  for (auto& r : target->relays) {
    relay_client::RelayTarget t{r.url, std::nullopt};
    if (!r.access_token.reveal().empty()) t.token = r.access_token.clone();
    plan.targets.push_back(std::move(t));
  }
  return plan;
}

awaitable<std::vector<SocketAddr>> own_addresses(rt::Runtime& rt, net::SharedLocalInterfaces network) {
  auto job = [network]() {
    // The listing only reads the system: a holder that failed earlier spoiled nothing.
    auto held = network->lock_ignoring_poison();
    return held->own_addresses();
  };
  auto got = co_await rt::blocking(rt, std::move(job));
  if (!got) co_return std::vector<SocketAddr>{};
  co_return std::move(*got);
}

namespace {

// How many of the dial tasks' jobs may wait on the blocking pool at once. At start
// every trusted peer's task asks at the same moment; without a bound a thousand
// peers put thousands of jobs ahead of a client's first call. The database takes one
// job at a time anyway, so a small bound costs the dialing nothing.
constexpr std::size_t DIAL_JOBS_AT_ONCE = 2;

class StoreHost final : public DialerHost {
 public:
  StoreHost(rt::Runtime& rt, StoreHostSetup setup)
      : rt_(rt), s_(std::move(setup)), jobs_(rt.executor(), DIAL_JOBS_AT_ONCE) {}

  awaitable<Trust> trust(std::string peer_id) override {
    // The session store takes the StateDb mutex itself.
    auto job = [db = s_.db.db, peer_id]() mutable {
      return session::sqlite_store::SessionStore(db).trusted_static_key(peer_id);
    };
    auto permit = co_await jobs_.acquire();
    if (!permit) co_return Trust::trusted;  // cancelled: the task ends at its next step
    auto got = co_await rt::blocking(rt_, std::move(job));
    // Only a definite answer ends the task; a failed read counts as still trusted.
    if (got && *got && !**got) co_return Trust::not_trusted;
    co_return Trust::trusted;
  }

  awaitable<std::optional<std::vector<store::PeerAddress>>> peer_addresses(std::string peer_id) override {
    auto job = [peer_id](state::OpenedDb& db) { return store::peer_addresses(db.connection, peer_id); };
    auto permit = co_await jobs_.acquire();
    if (!permit) co_return std::nullopt;
    auto got = co_await dbq::run(rt_, s_.db, std::move(job));
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  }

  awaitable<void> record_address_success(std::string peer_id, SocketAddr address, std::int64_t at_ms) override {
    auto job = [peer_id, address, at_ms](state::OpenedDb& db) {
      return store::record_address_success(db.connection, peer_id, address, at_ms);
    };
    // A success that could not be written only costs the ordering hint next time.
    if (!co_await dbq::run_write(rt_, s_.db, std::move(job))) co_return;
  }

  awaitable<std::vector<SocketAddr>> own_addresses() override {
    auto permit = co_await jobs_.acquire();
    if (!permit) co_return std::vector<SocketAddr>{};
    co_return co_await dialer::own_addresses(rt_, s_.network);
  }

  awaitable<std::optional<RelayPlan>> relay_plan(std::string peer_id) override {
    auto job = [peer_id](state::OpenedDb& db) { return store::relay_configuration_for(db, peer_id); };
    auto permit = co_await jobs_.acquire();
    if (!permit) co_return std::nullopt;
    auto config = co_await dbq::run(rt_, s_.db, std::move(job));
    permit->release();
    if (!config) co_return std::nullopt;
    co_return relay_plan_from(std::move(*config), s_.supplied, s_.own_static_public, peer_id);
  }

  bool is_connected(const std::string& peer_id) override { return s_.is_connected && s_.is_connected(peer_id); }
  bool set_dialing(const std::string& peer_id, bool mark) override {
    return s_.set_dialing && s_.set_dialing(peer_id, mark);
  }
  void reload_peers_later(const std::string& peer_id) override {
    if (s_.reload_peers_later) s_.reload_peers_later(peer_id);
  }

 private:
  rt::Runtime& rt_;
  StoreHostSetup s_;
  rt::Semaphore jobs_;
};

}  // namespace

std::shared_ptr<DialerHost> make_store_host(rt::Runtime& rt, StoreHostSetup setup) {
  return std::make_shared<StoreHost>(rt, std::move(setup));
}

}  // namespace vantor::engine::dialer
