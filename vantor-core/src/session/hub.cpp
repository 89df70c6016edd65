// The hub task: its loop over commands, session-task events and deadlines, the
// decoding of received bytes, the removal of finished sessions and shutdown.
//
// Commands (unbounded) and task events (bounded 64) are forwarded into one inbox in
// arrival order; the ends of sessions the hub closed itself come on an inbox of their
// own and are served first, so that a removal never waits behind another session's
// flood. The loop waits on both with one Select, which loses no message to a race. Every pass serves the deadlines that
// have passed, message or not: under a steady flood the receive never times out, and
// pings, dead-peer checks and handshake timeouts must not wait for the flood to end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "crypto/derive.hpp"
#include "protocol/error_code.hpp"
#include "rt/select.hpp"
#include "session/hub_state.hpp"
#include "util/chunk_pool.hpp"
#include "util/log.hpp"

namespace vantor::session::hub {
namespace asio = boost::asio;
namespace ps = protocol::session;
using asio::awaitable;
using protocol::ErrorCode;

namespace {

constexpr std::size_t MERGED_CAPACITY = 16;

namespace in {
struct Cmd { HubCommand command; };
struct Task { channel::TaskEvent event; };
struct Closed {};
}  // namespace in
using Merged = std::variant<in::Closed, in::Cmd, in::Task>;

awaitable<void> forward_commands(std::shared_ptr<rt::Inbox<HubCommand>> from, std::shared_ptr<rt::Inbox<Merged>> to) {
  for (;;) {
    auto c = co_await from->receive();
    if (!c) break;
    Merged m = in::Cmd{std::move(*c)};
    if (!co_await to->send(std::move(m))) co_return;
  }
  to->try_send(Merged(in::Closed{}));
}

awaitable<void> forward_tasks(std::shared_ptr<channel::TaskEvents> from, std::shared_ptr<rt::Inbox<Merged>> to) {
  for (;;) {
    auto e = co_await from->receive();
    if (!e) break;
    Merged m = in::Task{std::move(*e)};
    if (!co_await to->send(std::move(m))) co_return;
  }
  to->try_send(Merged(in::Closed{}));
}

std::optional<clock::Instant> next_deadline(const Hub& hub) {
  std::optional<clock::Instant> best;
  auto consider = [&](std::optional<clock::Instant> t) {
    if (t && (!best || *t < *best)) best = t;
  };
  for (const auto& [sid, e] : hub.sessions) consider(e->channel.next_deadline());
  for (const auto& [peer, set] : hub.peer_sets) consider(set.next_deadline());
  return best;
}

awaitable<void> on_task_event(Hub& hub, channel::TaskEvent te);

// The ends of sessions the hub closed itself: served between the frames of a long
// received batch too, so that a flood from one peer does not hold up another's removal.
awaitable<void> serve_ended(Hub& hub) {
  while (auto te = hub.task_ended->try_receive()) co_await on_task_event(hub, std::move(*te));
}

awaitable<void> inbound(Hub& hub, std::uint64_t sid, SecretBytes bytes) {
  auto* entry = hub.find(sid);
  if (!entry) co_return;
  // The peer is alive whether or not these bytes complete a message: on a slow link one
  // DATA message comes in many such pieces over more than the dead-peer time.
  entry->channel.bytes_received(hub.now());
  // Every byte that the frame buffer copied is wiped as it is taken; what stays is the
  // payload of large DATA frames, file bytes that their own buffers hold unwiped too. The
  // copy then goes round again as it is, with no second pass over it.
  ps::reserve_frame_wiping(entry->recv, bytes.reveal_mut());
  chunk_pool::give(std::move(bytes).release_wiped());
  for (;;) {
    const auto now = hub.now();
    auto* e = hub.find(sid);
    if (!e || e->channel.phase() == channel::Phase::Closed) break;
    e->recv.set_limit(e->channel.recv_limit());
    auto frame = ps::take_from_buffer(e->recv);
    if (!frame) {
      auto actions = channel::close_event(e->channel, frame.error());
      co_await on_session_event(hub, sid, std::move(actions));
      break;
    }
    if (!*frame) break;
    const bool was_established = e->established;
    auto& f = **frame;
    auto actions = e->channel.recv(now, std::move(f.message), f.stream_id, f.end_of_stream);
    if (was_established) {
      if (auto ps_it = hub.peer_sets.find(e->peer_id); ps_it != hub.peer_sets.end()) {
        ps_it->second.touch(sid, now.mono);
        if (ps_it->second.live_count() >= 2) hub.settle_queue.push_back(e->peer_id);
      }
    }
    co_await on_session_event(hub, sid, std::move(actions));
    co_await serve_ended(hub);
  }
}

awaitable<void> remove_session(Hub& hub, std::uint64_t sid) {
  auto it = hub.sessions.find(sid);
  if (it == hub.sessions.end()) co_return;
  std::unique_ptr<SessionEntry> entry = std::move(it->second);
  hub.sessions.erase(it);
  const std::string peer = entry->peer_id;
  if (entry->pending_registration) hub.registry.remove(peer, *entry->pending_registration);
  const SessionEndReason reason = entry->close_reason.value_or(SessionEndReason{SessionEndReason::Kind::PeerClosed, 0});
  const auto lived = std::max(hub.now().mono - entry->channel.config().start, clock::Instant::duration::zero());
  log::info(LOG, "session ended",
            {{"reason", channel::to_text(reason)},
             {"session", sid},
             {"peer", crypto::fingerprint(entry->remote_static).substr(0, 8)},
             {"established", entry->established},
             {"relayed", entry->relayed},
             {"lived_ms", std::chrono::duration_cast<std::chrono::milliseconds>(lived).count()}});
  bool still_connected = false;
  if (auto ps_it = hub.peer_sets.find(peer); ps_it != hub.peer_sets.end()) {
    ps_it->second.remove(sid);
    still_connected = ps_it->second.live_count() > 0;
    if (ps_it->second.empty()) hub.peer_sets.erase(ps_it);
  }
  auto store = hub.store;
  auto mark_needs_repair = [&]() -> awaitable<void> {
    auto r_job = [store, peer] { return store->mark_needs_repair(peer); };
    auto r = co_await store_job(hub, std::move(r_job));
    if (r) {
      SessionEvent repair = ev::NeedsRepair{peer};
      co_await hub.emit(std::move(repair));
    }
  };
  const bool refused_by_peer = reason.code == ErrorCode::PeerNotTrusted;
  if (entry->established) {
    SessionEvent ended = ev::SessionEnded{peer, entry->channel.open_transfers(), reason, sid, still_connected};
    co_await hub.emit(std::move(ended));
    if (reason.kind == SessionEndReason::Kind::PeerFatal && refused_by_peer) co_await mark_needs_repair();
    if (still_connected) hub.resync.insert(peer);
  } else {
    if (entry->outbound && reason.kind == SessionEndReason::Kind::Refused && refused_by_peer)
      co_await mark_needs_repair();
    SessionEvent ended = ev::AttemptEnded{peer, reason};
    co_await hub.emit(std::move(ended));
  }
  hub.settle_queue.push_back(peer);
}

awaitable<void> on_task_event(Hub& hub, channel::TaskEvent te) {
  const auto sid = te.session_id;
  auto* e = hub.find(sid);
  if (!e) co_return;  // a Received's bytes are wiped as te goes
  if (auto* r = std::get_if<channel::event::Received>(&te.event)) {
    co_await inbound(hub, sid, std::move(r->plaintext));
  } else if (std::holds_alternative<channel::event::PeerClosed>(te.event)) {
    e->channel.mark_closed();
    if (!e->close_reason) e->close_reason = SessionEndReason{SessionEndReason::Kind::PeerClosed, 0};
    e->io.push(channel::out::CloseGraceful{});
  } else if (std::holds_alternative<channel::event::Broken>(te.event)) {
    e->channel.mark_closed();
    if (!e->close_reason) e->close_reason = SessionEndReason{SessionEndReason::Kind::Broken, 0};
  } else {
    co_await remove_session(hub, sid);
  }
}

awaitable<void> timer_tick(Hub& hub) {
  const auto now = hub.now();
  std::vector<std::uint64_t> ids;
  for (const auto& [sid, e] : hub.sessions) ids.push_back(sid);
  for (auto sid : ids) {
    auto* e = hub.find(sid);
    if (!e) continue;
    auto actions = e->channel.poll_event(now);
    co_await on_session_event(hub, sid, std::move(actions));
  }
  for (const auto& [peer, set] : hub.peer_sets) hub.settle_queue.push_back(peer);
}

awaitable<void> run(std::shared_ptr<Hub> hub, std::shared_ptr<rt::Inbox<HubCommand>> commands,
                    std::shared_ptr<rt::Reply<bool>> stopped) {
  auto ex = co_await asio::this_coro::executor;
  auto merged = rt::Inbox<Merged>::bounded(ex, MERGED_CAPACITY);
  asio::co_spawn(ex, forward_commands(commands, merged), asio::detached);
  asio::co_spawn(ex, forward_tasks(hub->task_events, merged), asio::detached);

  rt::Select select(*merged, *hub->task_ended);
  for (;;) {
    co_await serve_ended(*hub);
    while (!hub->settle_queue.empty()) {
      std::string peer = std::move(hub->settle_queue.front());
      hub->settle_queue.pop_front();
      co_await settle_peer(*hub, std::move(peer));
    }
    const auto deadline = next_deadline(*hub);
    auto wake = rt::Clock::time_point::max();  // the deadline on the steady clock the wait uses
    if (deadline) wake = rt::Clock::now() + std::max(*deadline - hub->now().mono, rt::Clock::duration::zero());
    auto next = co_await select.next(wake);
    if (next.index() == 2) {
      if (auto& te = std::get<2>(next)) co_await on_task_event(*hub, std::move(*te));
    } else if (next.index() == 1) {
      if (!std::get<1>(next)) break;
      Merged m = std::move(*std::get<1>(next));
      if (std::holds_alternative<in::Closed>(m)) break;
      if (auto* c = std::get_if<in::Cmd>(&m)) {
        if (std::holds_alternative<cmd::Shutdown>(c->command)) break;
        co_await hub->handle_command(c->command);
      } else if (auto* t = std::get_if<in::Task>(&m)) {
        co_await on_task_event(*hub, std::move(t->event));
      }
    }
    if (deadline && hub->now().mono >= *deadline) co_await timer_tick(*hub);
  }

  // Shutdown: every session is told to close; commands still queued are released
  // unanswered, which their callers read as the hub being gone.
  commands->shut();
  hub->task_events->shut();
  hub->task_ended->shut();
  merged->shut();
  for (auto& [sid, e] : hub->sessions) e->io.push(channel::out::CloseGraceful{});
  hub->sessions.clear();
  hub->cancel_signals.clear();
  hub->self = HubHandle{};
  stopped->send(true);
}

}  // namespace

StartedHub start(rt::Runtime& rt, HubSetup setup) {
  auto identity = setup.identity;
  auto hub = std::make_shared<Hub>(rt, std::move(setup));
  auto commands = rt::Inbox<HubCommand>::unbounded(rt.executor());
  auto [events_tx, events_rx] = rt::channel<SessionEvent>(rt.executor(), 256);
  // The hub holds the sending end: the inbox closes when the hub is gone.
  auto sender = std::make_shared<rt::Sender<SessionEvent>>(std::move(events_tx));
  hub->events = std::shared_ptr<SessionEvents>(sender, &sender->inbox());
  hub->task_events = channel::TaskEvents::bounded(rt.executor(), 64);
  hub->task_ended = channel::TaskEvents::unbounded(rt.executor());
  hub->self = HubHandle(commands, identity);
  auto [reply, answer] = rt::oneshot<bool>(rt.executor());
  auto stopped = std::make_shared<rt::Reply<bool>>(std::move(reply));
  StartedHub out{HubHandle(commands, identity), std::move(events_rx),
                 std::make_shared<rt::Answer<bool>>(std::move(answer))};
  asio::co_spawn(rt.make_strand(), run(hub, commands, stopped), rt.supervised("session_hub"));
  return out;
}

}  // namespace vantor::session::hub
