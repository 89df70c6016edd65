/*
 * Runs the inviting side of a pairing: it makes the invitation and its link, may register a relay
 * slot, runs the sessions of joining devices and reports the outcome. Creating an invite registers
 * it with the manager under a random handle and starts an expiry timer. Streams that arrive
 * directly are paired with the manager's current invitation by the hand-over object at the end.
 * Sessions and timer share the invitation and its handle; a session that has used up the
 * invitation reports the result, and the timer stands back once it is claimed.
 */
#include <boost/asio/this_coro.hpp>

#include "clock/timestamp.hpp"
#include "crypto/pairing_proofs.hpp"
#include "crypto/random.hpp"
#include "dbq/dbq.hpp"
#include "engine/net/address_filters.hpp"
#include "engine/pairing_mgr/pairing_engine.hpp"
#include "pairing/inviter.hpp"
#include "store/relays.hpp"
#include "util/log.hpp"

#ifndef BRINDLEX_PAIRING_HOST
#error "BRINDLEX_PAIRING_HOST is a build setting"
#endif

namespace vantor::engine::pairing_mgr {

const std::string_view LINK_HOST = BRINDLEX_PAIRING_HOST;

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using pairing::PairingError;
using protocol::ErrorCode;
using rt::Clock;

constexpr std::string_view LOG = "vantor_core::engine::pairing_mgr";

// None when the random source fails; create_invite then gives up.
std::optional<Handle> random_handle() {
  Handle h{};
  if (!crypto::fill_random(h)) return std::nullopt;
  return h;
}

}  // namespace

std::string_view relay_class_text(RelayClass c) {
  switch (c) {
    case RelayClass::not_found: return "not-found";
    case RelayClass::unreachable: return "unreachable";
    case RelayClass::tls_failure: return "tls-failure";
    case RelayClass::token_refused: return "token-refused";
    case RelayClass::relay_error: return "relay-error";
    case RelayClass::timeout: return "timeout";
    case RelayClass::handshake: return "handshake";
  }
  return "relay-error";
}

// Ends the pairing under its handle. On success the host is told of the new peer before the
// manager gets the outcome, so the host's handling is complete by the time the pairing is
// finished. The relay class is reported with failures only.
awaitable<void> finish_pairing(std::shared_ptr<PairingEngine> eng, Handle h, Result<std::string, PairingError> result,
                               std::optional<RelayClass> relay_class) {
  PairingOutcome out;
  if (!result) {
    log::info(LOG, "pairing failed: " + result.error().text());
    out.code = result.error().report_code();
    out.relay_class = relay_class;
  } else {
    co_await eng->manager->host().on_new_peer(*result);
    // Moved only now, because the host call above still needs the id.
    out.peer_id = std::move(*result);
  }
  eng->manager->finish(h, std::move(out));
}

// Returns true when the session used up the invitation, by claiming it or by getting as far as the
// SAS step; the pairing is then finished with the session's result, good or bad. False means the
// session ended earlier: the pairing is left unfinished, so one bad connection does not end it.
awaitable<bool> run_inviter_session(std::shared_ptr<PairingEngine> eng, Handle h, std::shared_ptr<Invitation> inv,
                                    std::unique_ptr<rt::ByteStream> stream, Clock::time_point started,
                                    std::optional<SocketAddr> source, std::optional<rt::Permit> permit) {
  auto mgr = eng->manager;
  // Shared with the hook that is moved into the session, so the flag can still be read here after
  // the session has ended.
  auto sas_reached = std::make_shared<std::atomic<bool>>(false);
  pairing::inviter::SessionInputs in;
  in.stream = std::move(stream);
  in.started = started;
  in.invitation = inv;
  if (source) {
    const std::size_t n = source->is_v6 ? 16 : 4;
    in.source = SourceIp(source->ip.begin(), source->ip.begin() + static_cast<std::ptrdiff_t>(n));
  }
  in.invitation_claimed = std::make_shared<std::atomic<bool>>(false);
  in.bound_hook = [mgr, h] { mgr->set_state(h, 0); };
  in.sas_hook = [mgr, h, sas_reached](RemoteInfo r) -> awaitable<bool> {
    sas_reached->store(true);
    co_return co_await start_sas(*mgr, h, std::move(r));
  };
  in.rt = &eng->rt;
  // Taken before `in` is moved into the session, as it is needed afterwards.
  auto claimed = in.invitation_claimed;
  auto outcome = co_await pairing::inviter::run_session(std::move(in));
  // Given back before finish_pairing, so the permit is not held while the host deals with the new
  // peer.
  if (permit) permit->release();
  if (claimed->load() || sas_reached->load()) {
    Result<std::string, PairingError> r = outcome ? Result<std::string, PairingError>(std::move(outcome->peer_id))
                                                  : Result<std::string, PairingError>(unexpected(std::move(outcome).error()));
    co_await finish_pairing(eng, h, std::move(r), std::nullopt);
    co_return true;
  }
  log::debug(LOG, "a pairing session ended without consuming the invitation");
  co_return false;
}

awaitable<void> expire_invite(std::shared_ptr<PairingEngine> eng, std::shared_ptr<Invitation> inv, Handle h,
                              std::uint32_t ttl) {
  co_await rt::sleep_for(std::chrono::seconds(ttl));
  if (inv->status() == InvitationStatus::claimed) co_return;  // the session ends the pairing itself
  // Read before finish ends the pairing under this handle, so that the expiry report can say how
  // the relay fared.
  auto cls = eng->manager->relay_class_of(h);
  inv->cancel();
  PairingOutcome out;
  out.code = ErrorCode::PairingExpired;
  out.relay_class = cls;
  eng->manager->finish(h, std::move(out));
}

awaitable<Result<InviteResult, api::ApiError>> create_invite(std::shared_ptr<PairingEngine> eng, std::uint32_t ttl,
                                                             std::optional<bool> use_relay) {
  // One unsigned comparison checks both ends: 0 wraps to 4294967295 and is refused. With the limit
  // of 180 that the message names, 180 becomes 179 and passes, while 181 becomes 180 and is
  // refused.
  if (ttl - 1 >= MAX_INVITE_TTL) co_return unexpected(api::ApiError::invalid_params("ttl must be 1..=180 seconds"));

  auto job = [](state::OpenedDb& db) { return store::relay_configuration(db); };
  dbq::DbRunner runner{eng->store.db, std::nullopt};
  auto config = co_await dbq::run(eng->rt, runner, std::move(job));
  if (!config) co_return unexpected(api::ApiError::from_state_error(std::move(config).error()));
  // The first shared relay wins; without one, the first relay in the list is taken. In that second
  // case the loop has moved nothing out, so the front entry is still intact.
  std::optional<store::ConfiguredRelay> candidate;
  for (auto& r : config->relays)
    if (r.shared && !candidate) candidate = std::move(r);
  if (!candidate && !config->relays.empty()) candidate = std::move(config->relays.front());
  // The coroutine still has several waits ahead, so configuration it no longer needs is dropped
  // here and not at its end.
  config->relays.clear();
  config->peer_relays.clear();
  config->rendezvous_keys.clear();  // SecretKey32 wipes itself
  // `use_relay` has three states: true insists on a relay, false leaves it out, and unset uses one
  // if it is configured.
  if (use_relay == true && !candidate)
    co_return unexpected(api::ApiError::invalid_params("no relay is configured on this device"));
  if (use_relay == false) candidate.reset();

  SecretArray<16> cap;
  if (!crypto::fill_random(cap.reveal_mut())) co_return unexpected(api::ApiError{ErrorCode::StorageFailure, std::nullopt});
  auto settings = eng->settings ? eng->settings() : session::channel::ChannelConfig{};

  // Addresses come from the engine's own hook if it is set, are empty when the device does not
  // listen, and otherwise derive from the listen address and the interfaces. The job runs through
  // rt::blocking because listing interfaces makes system calls.
  auto list_job = [eng] {
    if (eng->invite_addresses) return eng->invite_addresses();
    if (!eng->listen) return std::vector<SocketAddr>{};
    return net::invite_addresses(*eng->listen, net::local_addresses());
  };
  auto listing = co_await rt::blocking(eng->rt, std::move(list_job));  // named: no temporary inside co_await (GCC 12)
  if (!listing) co_return unexpected(api::ApiError{ErrorCode::StorageFailure, std::nullopt});

  protocol::pairing_uri::PairingUri uri;
  uri.addrs = std::move(*listing);
  // Cuts from the end, so the addresses listed first are kept.
  if (uri.addrs.size() > protocol::pairing_uri::MAX_ADDRS) uri.addrs.resize(protocol::pairing_uri::MAX_ADDRS);
  uri.name = settings.name;
  if (candidate) uri.relay = candidate->url;
  uri.pk = eng->identity->public_key;
  uri.cap = cap;
  if (settings.platform == protocol::pairing_uri::PLATFORM_ANDROIDTV) uri.platform = protocol::pairing_uri::PLATFORM_ANDROIDTV;
  auto link = protocol::pairing_uri::build(uri, eng->link_host);
  if (!link) {
    // With no address and no relay a joining device would have nowhere to connect, which the user
    // can remedy; other build errors are reported as a storage failure.
    if (link.error().kind == protocol::pairing_uri::PairingUriError::Kind::Unreachable)
      co_return unexpected(api::ApiError::invalid_params("the device has no address to put into the link and no relay is set"));
    co_return unexpected(api::ApiError{ErrorCode::StorageFailure, std::nullopt});
  }

  auto ex = co_await asio::this_coro::executor;
  auto inv = std::make_shared<Invitation>(eng->store);
  inv->ex = ex;
  inv->settings = settings;
  inv->identity = eng->identity;
  inv->cap = cap;
  inv->pair_proof_key = crypto::pair_proof_key(cap.reveal());
  inv->expires = Clock::now() + PAIRING_CAPABILITY_TTL;

  auto handle = random_handle();
  if (!handle) {
    // The link contains the capability, so it is wiped when it will not be handed out; the next
    // early exit does the same.
    wipe(*link);
    co_return unexpected(api::ApiError{ErrorCode::StorageFailure, std::nullopt});
  }
  // Wall-clock time for the caller: a ttl of 120 adds 120,000 ms.
  const std::uint64_t expires_at = clock::now_unix_ms() + std::uint64_t{ttl} * 1000;
  // Once inserted, the invitation can be handed to an arriving session, so its fields are all
  // filled in above this call.
  auto inserted = eng->manager->insert(*handle, inv, PairingRole::inviter, expires_at);
  if (!inserted) {
    wipe(*link);
    co_return unexpected(std::move(inserted).error());
  }
  // A handle returned by insert names the invitation this one replaces.
  if (*inserted) (void)eng->manager->cancel(**inserted);  // the old invitation may have ended already

  InviteResult out;
  out.handle = *handle;
  out.expires_at = expires_at;
  if (candidate) {
    auto rid = crypto::pair_rendezvous(cap.reveal(), 1);
    auto [reply, answer] = rt::oneshot<std::optional<RelayClass>>(ex);
    SlotStart s;
    s.url = candidate->url;
    s.token = std::move(candidate->access_token);
    s.deadline = Clock::now() + std::chrono::seconds(ttl);
    s.invitation = inv;
    s.handle = *handle;
    std::copy(rid->begin(), rid->end(), s.rendezvous_id.begin());
    s.first_outcome = std::move(reply);
    auto slot = rt::spawn(ex, register_slot(eng, std::move(s)), "pairing relay slot");
    if (eng->track_task) eng->track_task(slot);
    // The registration's first outcome arrives as a oneshot answer; a small task forwards it into
    // an inbox, which can be awaited with a deadline. An answer that never comes is forwarded as
    // no relay class.
    auto box = rt::Inbox<std::optional<RelayClass>>::bounded(ex, 1);
    auto waiter = rt::spawn(ex, [](rt::Answer<std::optional<RelayClass>> a, std::shared_ptr<rt::Inbox<std::optional<RelayClass>>> b) -> awaitable<void> {
      auto got = co_await a.get();
      std::optional<RelayClass> v = got ? *got : std::nullopt;
      (void)b->try_send(std::move(v));
    }(std::move(answer), box), "pairing first slot outcome");
    auto got = co_await rt::receive_until(*box, Clock::now() + FIRST_SLOT_WAIT);
    if (got && *got) {
      out.relay_class = **got;
    } else {
      // Stops only the forwarding task; the slot task keeps running and can still register while
      // the link is already in use.
      waiter.abort();
      log::warn(LOG, "the first pairing slot registration is still running; the code is handed out");
    }
  }
  auto timer = rt::spawn(ex, expire_invite(eng, inv, *handle, ttl), "pairing invitation expiry");
  if (eng->track_task) eng->track_task(timer);
  out.link = std::move(*link);
  co_return out;
}

namespace {
// The direct path ignores whether the session consumed the invitation.
awaitable<void> direct_session(std::shared_ptr<PairingEngine> eng, Handle h, std::shared_ptr<Invitation> inv,
                               std::unique_ptr<rt::ByteStream> stream, Clock::time_point started, SocketAddr source,
                               rt::Permit permit) {
  // Wrapped in an optional so that the session can release the permit early.
  std::optional<rt::Permit> held(std::move(permit));
  (void)co_await run_inviter_session(std::move(eng), h, std::move(inv), std::move(stream), started, source, std::move(held));
}

// Holds the pairing engine weakly: the accept loop that owns the hand-over must not
// keep the engine's pairing alive past its release.
class Handover final : public accept::InviterSessions {
 public:
  explicit Handover(std::weak_ptr<PairingEngine> eng) : eng_(std::move(eng)) {}
  void start_if_open(accept::PairingStream s) override {
    auto eng = eng_.lock();
    if (!eng) return;  // the stream and its permit go here
    auto current = eng->manager->current_invitation();
    // Without an open invitation the stream is dropped unanswered.
    if (!current) return;
    // The session gets a strong reference and so keeps the pairing engine alive while it runs;
    // between sessions only the weak one is held.
    auto task = rt::spawn(eng->rt.executor(),
                          direct_session(eng, current->first, current->second, std::move(s.stream), s.started,
                                         s.source, std::move(s.permit)),
                          "pairing inviter session");
    if (eng->track_task) eng->track_task(task);
  }

 private:
  std::weak_ptr<PairingEngine> eng_;
};
}  // namespace

std::shared_ptr<accept::InviterSessions> inviter_sessions(std::weak_ptr<PairingEngine> eng) {
  return std::make_shared<Handover>(std::move(eng));
}

}  // namespace vantor::engine::pairing_mgr
