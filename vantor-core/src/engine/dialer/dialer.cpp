#include "engine/dialer/dialer.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "clock/timestamp.hpp"
#include "crypto/random.hpp"
#include "engine/dialer/candidates.hpp"
#include "engine/net/timing.hpp"
#include "rt/channel.hpp"
#include "rt/select.hpp"
#include "transport/quic.hpp"
#include "transport/ws_stream.hpp"

namespace vantor::engine::dialer {

namespace quic = transport::quic;
using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using session::hub::SendOutcome;

// One signal kind per inbox; the value carries nothing.
using Signal = std::uint8_t;

struct Dialer::Entry {
  std::shared_ptr<rt::Inbox<Signal>> wake;   // spawn requests, coalesced to one
  std::shared_ptr<rt::Inbox<Signal>> links;  // peer-link table changes, coalesced to one
  rt::TaskHandle task;
};

namespace {

constexpr std::string_view PATH = "dial";

// How one attempt, or a whole phase, ended.
enum class Step : std::uint8_t { done, next, end };

struct Task {
  rt::Runtime& rt;
  DialerSetup setup;
  std::string peer;
  std::shared_ptr<rt::Inbox<Signal>> wake;
  std::shared_ptr<rt::Inbox<Signal>> links;
};

std::optional<Step> refused_ticket(SendOutcome why, Step otherwise) {
  switch (why) {
    case SendOutcome::HubGone:
    case SendOutcome::UnknownPeer: return Step::end;
    case SendOutcome::AlreadyConnected: return Step::done;
    default: return otherwise;
  }
}

std::chrono::nanoseconds since(rt::Clock::time_point t0) { return rt::Clock::now() - t0; }

awaitable<Step> direct_attempt(Task& t, const SocketAddr& address, std::size_t index) {
  auto ticket = co_await t.setup.hub.query(t.peer);
  if (!ticket) co_return *refused_ticket(ticket.error(), Step::next);

  const auto t0 = rt::Clock::now();
  auto race = quic::connect_from(t.setup.endpoint, address) || rt::sleep_until(t0 + CONNECT_LIMIT);
  auto raced = co_await std::move(race);
  if (raced.index() == 1) {
    net::direct_attempt_event(PATH, net::AttemptOutcome::timeout, index, since(t0));
    co_return Step::next;
  }
  auto& connected = std::get<0>(raced);
  if (!connected) {
    net::direct_attempt_event(PATH, net::AttemptOutcome::connect_error, index, since(t0));
    co_return Step::next;
  }
  const quic::ConnectionHandle conn = connected->connection();
  std::unique_ptr<rt::ByteStream> stream = std::make_unique<quic::QuicStream>(std::move(*connected));
  const auto t1 = rt::Clock::now();
  auto outcome = co_await t.setup.hub.dial_session(*ticket, std::move(stream), t1);
  if (!outcome) {
    if (outcome.error().kind == session::hub::DialFailure::Kind::HubGone) co_return Step::end;
    net::direct_attempt_event(PATH, net::AttemptOutcome::handshake_error, index, since(t0));
    co_return Step::next;
  }
  if (!*outcome) co_return Step::done;  // the hub kept another session of this peer
  conn.set_receive_window(quic::ESTABLISHED_RECEIVE_WINDOW);
  net::direct_attempt_event(PATH, net::AttemptOutcome::connected, index, since(t0));
  co_await t.setup.host->record_address_success(t.peer, address, static_cast<std::int64_t>(clock::now_unix_ms()));
  co_return Step::done;
}

// Connect, DIAL, WAITING, then the peer's arrival: the relayed stream, ready for the
// handshake. Bounded by the caller's 40 s.
awaitable<Result<relay_client::RelayConnection, relay_client::RelayError>> rendezvous(
    const relay_client::RelayTls& tls, const relay_client::RelayTarget& target, const protocol::relay::Token& token,
    std::vector<std::string> offer) {
  namespace connect = relay_client::connect;
  using relay_client::RelayError;
  if (offer.empty()) co_return unexpected(RelayError::Protocol("no version to offer"));
  const auto send_token = target.token ? relay_client::SendToken::yes : relay_client::SendToken::no;
  auto conn = co_await connect::connect(tls, target, offer, send_token);
  if (!conn) co_return unexpected(conn.error());
  const protocol::relay::RelayMessage dial{protocol::relay::Dial{token}};
  if (auto sent = co_await connect::request(conn->stream, dial); !sent) co_return unexpected(sent.error());
  if (auto waiting = co_await connect::expect_waiting(conn->stream); !waiting) co_return unexpected(waiting.error());
  if (auto arrived = co_await connect::expect_message(conn->stream, PEER_ARRIVED_LIMIT); !arrived)
    co_return unexpected(arrived.error());
  // A relay that rejects the only major this build speaks leaves nothing lower to fall
  // back to, so that answer simply ends the target like any other.
  co_return std::move(*conn);
}

awaitable<Step> relay_phase(Task& t, const RelayPlan& plan) {
  if (!t.setup.relay_tls) co_return Step::next;
  for (const auto& target : plan.targets) {
    auto ticket = co_await t.setup.hub.query(t.peer);
    // Unlike a direct candidate, any other refusal fails the whole pass here.
    if (!ticket) co_return *refused_ticket(ticket.error(), Step::next);
    const auto deadline = rt::Clock::now() + RENDEZVOUS_LIMIT;
    auto offer = relay_offer(t.setup.relay_majors);
    auto race = rendezvous(*t.setup.relay_tls, target, plan.token, std::move(offer)) || rt::sleep_until(deadline);
    auto raced = co_await std::move(race);
    if (raced.index() == 1 || !std::get<0>(raced)) continue;
    std::unique_ptr<rt::ByteStream> stream = std::make_unique<transport::ws::WsStream>(
        std::move(std::get<0>(raced)->stream), transport::ws::ExpectSelector::no, transport::ws::SendSelector::yes);
    const auto t1 = rt::Clock::now();
    auto outcome = co_await t.setup.hub.dial_session(*ticket, std::move(stream), t1, true);
    if (outcome) co_return Step::done;
    if (outcome.error().kind == session::hub::DialFailure::Kind::HubGone) co_return Step::end;
  }
  co_return Step::next;
}

std::uint16_t random16() {
  std::array<std::uint8_t, 2> b{};
  if (!crypto::fill_random(b)) return 500;  // the middle of the range
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

awaitable<void> run(Task t) {
  auto& host = *t.setup.host;
  std::uint32_t failures = 0;
  for (;;) {
    if (t.wake->is_shut()) co_return;  // the engine stopped
    if (co_await host.trust(t.peer) == Trust::not_trusted) co_return;
    if (host.is_connected(t.peer)) {
      failures = 0;
      // Only a link change (or stop) ends this wait; a wake-up stays stored.
      auto changed = co_await rt::receive_until(*t.links, rt::Clock::time_point::max());
      if (!changed) co_return;
      continue;
    }

    auto rows = co_await host.peer_addresses(t.peer);
    // Our own addresses only order known ones: a peer without any spares the listing.
    std::vector<SocketAddr> own;
    if (rows && !rows->empty()) own = co_await host.own_addresses();
    const auto candidates = order_candidates(rows ? *rows : std::vector<store::PeerAddress>{}, own);
    const auto plan = co_await host.relay_plan(t.peer);

    bool settled = false;
    if (!candidates.empty() || plan) {
      // Only the first pass after the peer was lost shows as connecting: the retries of
      // an outage would otherwise flip the peer between offline and connecting, one
      // event each time.
      if (failures == 0 && host.set_dialing(t.peer, true)) host.reload_peers_later(t.peer);
      Step result = Step::next;
      for (std::size_t i = 0; i < candidates.size() && result == Step::next; ++i) {
        if (i == 0) net::direct_candidates_event(PATH, candidates);
        result = co_await direct_attempt(t, candidates[i], i);
      }
      if (result == Step::next && plan) result = co_await relay_phase(t, *plan);
      if (result == Step::end) {
        host.set_dialing(t.peer, false);
        co_return;
      }
      if (host.set_dialing(t.peer, false)) host.reload_peers_later(t.peer);
      settled = result == Step::done;
    }

    if (settled) {
      if (host.is_connected(t.peer)) {
        failures = 0;
        continue;
      }
      const auto deadline = rt::Clock::now() + SETTLED_WAIT;
      rt::Select<Signal, Signal> select(*t.wake, *t.links);
      bool connected_now = false;
      for (;;) {
        auto ev = co_await select.next(deadline);
        if (ev.index() == 1 && !std::get<1>(ev)) co_return;
        if (ev.index() == 2 && !std::get<2>(ev)) co_return;
        connected_now = host.is_connected(t.peer);
        if (ev.index() == 2 && !connected_now) continue;  // a link change elsewhere: same timer
        break;
      }
      if (connected_now) {
        failures = 0;
        continue;
      }
    }

    // A failed pass (or a settled one that did not last): wait, then try again.
    std::chrono::nanoseconds delay = backoff_delay(failures, random16());
    bool grow = true;
    if (!plan) {
      auto again = co_await host.peer_addresses(t.peer);
      if (again && again->empty()) {
        delay = NO_ADDRESS_WAIT;
        grow = false;
      }
    }
    if (grow && failures != UINT32_MAX) ++failures;
    auto woken = co_await rt::receive_until(*t.wake, rt::Clock::now() + delay);
    if (!woken) co_return;
  }
}

}  // namespace

std::vector<std::string> relay_offer(std::vector<std::uint8_t> majors) {
  std::sort(majors.begin(), majors.end(), std::greater<>());
  majors.erase(std::unique(majors.begin(), majors.end()), majors.end());
  std::vector<std::string> out;
  for (auto m : majors) out.push_back("vantor.v" + std::to_string(m));
  return out;
}

Dialer::Dialer(rt::Runtime& rt, DialerSetup setup) : rt_(rt), setup_(std::move(setup)) {}

Dialer::~Dialer() { stop(); }

void Dialer::spawn(const std::string& peer_id) {
  auto reg = registry_.lock_ignoring_poison();  // the map stays whole: nothing here throws midway
  if (reg->stopped) return;
  auto it = reg->entries.find(peer_id);
  if (it != reg->entries.end() && !it->second->task.is_finished()) {
    Signal s = 1;
    it->second->wake->try_send(std::move(s));  // full: a wake-up is already stored
    return;
  }
  auto e = std::make_shared<Entry>();
  e->wake = rt::Inbox<Signal>::bounded(rt_.executor(), 1);
  e->links = rt::Inbox<Signal>::bounded(rt_.executor(), 1);
  // On a strand of its own, so the races of an attempt never run off one.
  e->task = rt::spawn(rt_.make_strand(), run(Task{rt_, setup_, peer_id, e->wake, e->links}), "dialer");
  reg->entries[peer_id] = std::move(e);
}

void Dialer::links_changed() {
  auto reg = registry_.lock_ignoring_poison();
  for (auto& [peer, e] : reg->entries) {
    Signal s = 1;
    e->links->try_send(std::move(s));
  }
}

void Dialer::wake_all() {
  auto reg = registry_.lock_ignoring_poison();
  for (auto& [peer, e] : reg->entries) {
    Signal s = 1;
    e->wake->try_send(std::move(s));  // full: a wake-up is already stored
  }
}

void Dialer::stop() {
  auto reg = registry_.lock_ignoring_poison();
  reg->stopped = true;
  for (auto& [peer, e] : reg->entries) {
    e->wake->shut();
    e->links->shut();
  }
}

std::vector<rt::TaskHandle> Dialer::take_tasks() {
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> taken;
  {
    auto reg = registry_.lock_ignoring_poison();
    reg->stopped = true;
    taken.swap(reg->entries);
  }
  std::vector<rt::TaskHandle> tasks;
  for (auto& [peer, e] : taken) {
    e->wake->shut();
    e->links->shut();
    tasks.push_back(e->task);
  }
  return tasks;
}

std::optional<rt::TaskHandle> Dialer::task_of(const std::string& peer_id) const {
  auto reg = registry_.lock_ignoring_poison();
  auto it = reg->entries.find(peer_id);
  if (it == reg->entries.end()) return std::nullopt;
  return it->second->task;
}

bool Dialer::is_running(const std::string& peer_id) const {
  auto reg = registry_.lock_ignoring_poison();
  auto it = reg->entries.find(peer_id);
  return it != reg->entries.end() && !it->second->task.is_finished();
}

}  // namespace vantor::engine::dialer
