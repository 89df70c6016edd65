/*
 * Runs the joining side of a pairing, from link text to the recorded end. join checks the link,
 * registers a handle with the manager and spawns join_race, which stays idle until join sends it
 * the start signal. The race then dials the filtered direct addresses and, when the link offers
 * one, the relay, sharing one context among the attempts. The context's hooks lead back into the
 * manager to bind the winner and ask for the SAS decision. Every end after the start signal goes
 * through finish_pairing.
 */
#include <boost/asio/this_coro.hpp>

#include "clock/timestamp.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "dbq/dbq.hpp"
#include "engine/net/address_filters.hpp"
#include "engine/pairing_mgr/pairing_engine.hpp"
#include "pairing/joiner.hpp"
#include "pairing/race.hpp"
#include "store/addresses.hpp"
#include "util/log.hpp"

namespace vantor::engine::pairing_mgr {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using pairing::PairingError;
using protocol::ErrorCode;
using rt::Clock;

constexpr std::string_view LOG = "vantor_core::engine::pairing_mgr";
constexpr std::string_view NET_LOG = "vantor_core::engine::net";

// A start time later than now yields 0; casting the negative difference to unsigned would log a
// huge number.
std::uint64_t ms_since(Clock::time_point t) {
  const auto now = Clock::now();
  if (now < t) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count());
}

void pairing_timing(std::string_view step, Clock::time_point since) {
  log::debug(NET_LOG, "pairing timing", {{"step", step}, {"since_join_ms", ms_since(since)}});
}

}  // namespace

// Returns as soon as the race is registered and released, so a returned handle says nothing about
// its success. Failures before the spawn leave no entry in the manager.
awaitable<Result<Handle, api::ApiError>> join(std::shared_ptr<PairingEngine> eng, std::string link_text) {
  auto parsed = protocol::pairing_uri::parse(link_text);
  // Wiped before the parse result is checked, so a rejected link is erased as well. From here on
  // just the parsed copy may be used.
  wipe(link_text);
  if (!parsed) co_return unexpected(api::ApiError::invalid_params("not a pairing URI"));
  // The store is asked about the hash, so the capability itself stays out of the lookup.
  const auto cap_hash = crypto::blake2s({ByteView(parsed->cap.reveal())});
  // Capped before the signed cast, since a value above INT64_MAX would turn negative.
  const auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(clock::now_unix_ms(), INT64_MAX));
  auto used = co_await store::pairing_code_used(eng->rt, eng->store, cap_hash, now);
  if (!used) co_return unexpected(api::ApiError::from_state_error(std::move(used).error()));
  if (*used) co_return unexpected(api::ApiError{ErrorCode::PairingConsumed, std::nullopt});

  Handle h{};
  if (!crypto::fill_random(h)) co_return unexpected(api::ApiError{ErrorCode::StorageFailure, std::nullopt});
  auto ex = co_await asio::this_coro::executor;
  // Room for one message lets join signal without waiting, even if the task is not receiving yet.
  auto start = rt::Inbox<bool>::bounded(ex, 1);
  // The task has to exist before insert, because its handle becomes the entry's owner. The start
  // signal closes the gap: a race running before the insert would find no entry, and bind_joiner
  // would refuse it.
  auto task = rt::spawn(ex, join_race(eng, std::move(*parsed), h, start), "pairing join");
  auto inserted = eng->manager->insert(h, task, PairingRole::joiner, std::nullopt);
  if (!inserted) {
    start->shut();
    task.abort();
    co_return unexpected(std::move(inserted).error());
  }
  if (eng->track_task) eng->track_task(task);
  (void)start->try_send(true);  // a join whose task is already gone has been finished by its cancel
  co_return h;
}

awaitable<std::vector<SocketAddr>> join_candidates(std::shared_ptr<PairingEngine> eng, std::vector<SocketAddr> link) {
  // Holds eng by value because the listing runs on the blocking pool, outside this coroutine's
  // frame.
  auto listing = [eng] {
    if (eng->own_addresses) return eng->own_addresses();
    std::vector<SocketAddr> own;
    for (const auto& i : net::local_addresses()) own.push_back(i.address);
    return own;
  };
  auto own = co_await rt::blocking(eng->rt, std::move(listing));  // named: no temporary inside co_await (GCC 12)
  // Without our own addresses only the order is unknown: the link is filtered all the same.
  co_return net::usable_link_addresses(link, own ? *own : std::vector<SocketAddr>{});
}

// Parameters are taken by value because the task outlives the join call that spawned it;
// references would dangle.
awaitable<void> join_race(std::shared_ptr<PairingEngine> eng, protocol::pairing_uri::PairingUri link, Handle h,
                          std::shared_ptr<rt::Inbox<bool>> start) {
  // Nothing happens before the start signal; a signal dropped unopened ends the join
  // at once, without attempts.
  auto go = co_await start->receive();
  if (!go || !*go) co_return;
  auto ctx = std::make_shared<pairing::joiner::JoinContext>(eng->store);
  ctx->settings = eng->settings ? eng->settings() : session::channel::ChannelConfig{};
  // Taken after the signal, so the logged timings leave out the wait for registration.
  const auto t_join = Clock::now();
  auto candidates = co_await join_candidates(eng, link.addrs);
  std::uint64_t private_v4 = 0;
  for (const auto& a : candidates) {
    const auto& ip = a.ip;
    // Counts the private IPv4 ranges. The mask keeps 172.16 to 172.31: 31 & 0xf0 is 16 and
    // matches, 32 & 0xf0 is 32 and does not. The log gets the counts, not the addresses.
    if (!a.is_v6 && (ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xf0) == 16) || (ip[0] == 192 && ip[1] == 168))) ++private_v4;
  }
  log::debug(NET_LOG, "direct candidates", {{"path", "pair"}, {"private_v4", private_v4}, {"other", candidates.size() - private_v4}});

  // Read before link is moved into the context below.
  const bool relay = link.relay.has_value();
  ctx->link = std::move(link);
  ctx->identity = eng->identity;
  ctx->rt = &eng->rt;
  ctx->relay_tls = eng->relay_tls;
  auto mgr = eng->manager;
  // The captures live in this closure, not in the coroutine's frame, so the context must stay
  // alive while a SAS prompt is open.
  ctx->sas_hook = [mgr, h, t_join](RemoteInfo r) -> awaitable<bool> {
    pairing_timing("sas", t_join);
    co_return co_await start_sas(*mgr, h, std::move(r));
  };
  // Succeeds for one attempt at most: the first call moves the entry from dialing to bound, and a
  // later one finds it bound and gets false. A cancelled join gets false too.
  ctx->bind = [mgr, h, t_join] {
    if (!mgr->bind_joiner(h)) return false;
    pairing_timing("bound", t_join);
    return true;
  };
  std::shared_ptr<const pairing::joiner::JoinContext> cctx = ctx;
  pairing::race::DirectFactory direct = [cctx](SocketAddr a, std::uint64_t i, std::uint64_t id, auto slots, auto winner) {
    return pairing::joiner::join_direct(a, i, id, cctx, std::move(slots), std::move(winner));
  };
  pairing::race::RelayFactory via_relay = [cctx](std::uint64_t id, auto winner) {
    return pairing::joiner::join_via_relay(id, cctx, std::move(winner));
  };
  auto result = co_await pairing::race::run(std::move(candidates), relay, direct, via_relay);

  if (result.joined) {
    pairing_timing("paired", t_join);
    if (result.joined->address) {
      const auto peer = result.joined->peer_id;
      const auto addr = *result.joined->address;
      const auto at = static_cast<std::int64_t>(std::min<std::uint64_t>(clock::now_unix_ms(), INT64_MAX));
      // Values are captured by copy because the job is handed to the database runner.
      auto job = [peer, addr, at](state::OpenedDb& db) { return store::record_address_success(db.connection, peer, addr, at); };
      dbq::DbRunner runner{eng->store.db, std::nullopt};
      auto recorded = co_await dbq::run(eng->rt, runner, std::move(job));
      if (!recorded) log::debug(LOG, "the winning pairing address was not recorded");  // best effort
    }
    Result<std::string, PairingError> joined = result.joined->peer_id;
    co_await finish_pairing(eng, h, std::move(joined), std::nullopt);
    co_return;
  }
  std::optional<RelayClass> cls;
  // A relay class is passed on for this kind of error alone; other failures finish without one.
  if (result.error && result.error->kind() == PairingError::Kind::NoAuthenticatedAnswer) {
    cls = result.relay_class;
    if (cls) log::warn(LOG, "joining through the relay failed", {{"class", relay_class_text(*cls)}});
    log::info(LOG, "pairing join: no inviter that accepts the code answered",
              {{"relay", cls ? relay_class_text(*cls) : std::string_view("not-offered")}});
  }
  // A race that ends with neither a winner nor an error is reported as Interrupted.
  Result<std::string, PairingError> r = unexpected(result.error ? std::move(*result.error) : PairingError(PairingError::Kind::Interrupted));
  co_await finish_pairing(eng, h, std::move(r), cls);
}

}  // namespace vantor::engine::pairing_mgr
