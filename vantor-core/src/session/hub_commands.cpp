// The hub's commands, applied one at a time in arrival order.
#include "protocol/error_code.hpp"
#include "session/hub_state.hpp"

namespace vantor::session::hub {
namespace ps = protocol::session;
using boost::asio::awaitable;
using protocol::ErrorCode;

namespace {

// Every path answers the reply exactly once before returning, since HubHandle::query is suspended
// until it comes. A refusal carries only a SendOutcome. Success carries the peer's key, the
// registration id and the receiving half of a cancel signal.
awaitable<void> on_query(Hub& hub, cmd::Query& q) {
  auto store = hub.store;
  auto key_job = [store, peer = q.peer_id] { return store->trusted_static_key(peer); };
  auto key = co_await store_job(hub, std::move(key_job));
  if (!key) {
    q.reply->send(unexpected(SendOutcome::StorageFailed));
    co_return;
  }
  // The outer result tells whether the store job worked, the inner one whether the store has a
  // trusted key for this peer.
  if (!*key) {
    q.reply->send(unexpected(SendOutcome::UnknownPeer));
    co_return;
  }
  // Looked up after the store job and not before it. From here to the reply nothing suspends, so
  // the live count is still true when the registry takes its decision.
  auto set = hub.peer_sets.find(q.peer_id);
  const bool connected = set != hub.peer_sets.end() && set->second.live_count() > 0;
  auto ins = hub.registry.insert(q.peer_id, connected);
  if (ins.refused) {
    q.reply->send(unexpected(SendOutcome::AlreadyConnected));
    co_return;
  }
  // The two halves part here. The hub keeps the sending one under the registration id, and the
  // ticket takes the other, which dial_session races against its handshake.
  auto [signal, cancel] = rt::oneshot<bool>(hub.rt.executor());
  hub.cancel_signals.emplace(ins.id, std::move(signal));
  q.reply->send(TicketParts{**key, ins.id, std::make_shared<CancelSignal>(std::move(cancel))});
}

// Takes a registration's cancel signal out and releases it without signalling.
void drop_signal(Hub& hub, std::uint64_t registration_id) { hub.cancel_signals.erase(registration_id); }

// A dialed session names its peer and may lose to another dial. An accepted one is identified only
// by the static key from the handshake. Both then share the same setup.
awaitable<void> on_attach(Hub& hub, cmd::Attach& a) {
  // The id is taken before any check, so a refused stream has one of its own too. A dial that
  // loses as number 7 leaves the next session with 8.
  const std::uint64_t sid = hub.next_session_id++;
  std::string peer_id;
  if (a.peer_id) {
    peer_id = *a.peer_id;
    if (a.registration_id) {
      // An empty result means that this dial has lost, otherwise it holds the registrations to
      // cancel. Its own signal goes in either case, because the dialer's race was over before it
      // sent the Attach.
      auto others = hub.registry.others_of(peer_id, *a.registration_id);
      drop_signal(hub, *a.registration_id);
      if (!others) {
        // Another dial of this peer was chosen first: this one is dropped, its stream closes.
        if (a.reply) a.reply->send(false);
        co_return;
      }
      hub.cancel_registrations(*others);
    }
  } else {
    auto store = hub.store;
    auto found_job = [store, key = a.outcome.peer_static] { return store->peer_by_static_key(key); };
    auto found = co_await store_job(hub, std::move(found_job));
    if (!found) {
      refuse_stream(hub, sid, std::move(a.stream), std::move(a.outcome.transport), ErrorCode::StorageFailure);
      co_return;
    }
    // A revoked peer still has a record, so finding one is not enough. It is refused in the same
    // way as an unknown key.
    if (!*found || (*found)->status == engine::stores::PeerStatus::revoked) {
      refuse_stream(hub, sid, std::move(a.stream), std::move(a.outcome.transport), ErrorCode::PeerNotTrusted);
      SessionEvent unknown = ev::UnknownInitiator{};
      co_await hub.emit(std::move(unknown));
      co_return;
    }
    peer_id = (*found)->peer_id;
  }

  // Only the stream and the transport are moved out of the command here. The other fields of the
  // outcome are still read below.
  auto io = channel::spawn(hub.rt.executor(), hub.rt.blocking_executor(), sid, std::move(a.stream), std::move(a.outcome.transport),
                           hub.task_events, hub.task_ended);
  channel::ChannelConfig config;
  // The parameters are copied for this session, so a later SetLocalParams changes what new
  // sessions announce and leaves this configuration as it is.
  const auto& p = hub.params;
  config.platform = p.platform;
  config.name = p.name;
  config.client = p.client;
  config.max_message_size = p.max_message_size;
  config.max_clipboard_size = p.max_clipboard_size;
  config.max_transfers = p.max_transfers;
  config.transfer_window = p.transfer_window;
  config.clipboard = p.clipboard;
  config.transfers = p.transfers;
  config.partial_resume = p.partial_resume;
  // This is the time at which the dial or accept began, not the present, so time spent in the
  // handshake is included.
  config.start = a.started;
  config.responder = !a.outcome.initiator;
  config.pairing = false;
  auto [ch, first] = channel::Channel::create(std::move(config), hub.now());
  auto entry = std::make_unique<SessionEntry>(std::move(ch));
  // The registration outlives the attach. session_up removes it once the session is established.
  entry->pending_registration = a.registration_id;
  entry->peer_id = peer_id;
  entry->io = std::move(io);
  entry->remote_static = a.outcome.peer_static;
  entry->on_established = std::move(a.outcome.on_established);
  entry->outbound = a.outcome.initiator;
  entry->ik = a.outcome.ik;
  entry->relayed = a.relayed;
  // The first actions name their session only by id, so the entry must be in the map before they
  // are applied.
  hub.sessions.emplace(sid, std::move(entry));
  // True means that the hub has taken the session, not that it is established. SessionUp reports
  // that later.
  if (a.reply) a.reply->send(true);
  hub.apply_actions(sid, std::move(first));
}

}  // namespace

// The handlers move parts out of the command and may suspend while using it, so the caller must
// keep it alive until this completes and must not use it again.
awaitable<void> Hub::handle_command(HubCommand& command) {
  if (auto* q = std::get_if<cmd::Query>(&command)) {
    co_await on_query(*this, *q);
  } else if (auto* a = std::get_if<cmd::Attach>(&command)) {
    co_await on_attach(*this, *a);
  } else if (auto* r = std::get_if<cmd::ReleaseDial>(&command)) {
    registry.remove(r->peer_id, r->registration_id);
    drop_signal(*this, r->registration_id);
  } else if (auto* s = std::get_if<cmd::SendToPeer>(&command)) {
    auto sid = current_session_of(s->peer_id);
    s->reply->send(sid ? send_on_session(*sid, 0, std::move(s->message)) : SendOutcome::NoCurrentSession);
  } else if (auto* s = std::get_if<cmd::SendOnSession>(&command)) {
    send_on_session_with_reply(s->session_id, s->stream_id, s->flag, std::move(s->message), s->reply);
  } else if (auto* o = std::get_if<cmd::OpenTransferStream>(&command)) {
    o->reply->send(open_transfer_stream(o->peer_id, std::move(o->offer)));
  } else if (auto* u = std::get_if<cmd::OfferSecretsUpdate>(&command)) {
    if (auto sid = current_session_of(u->peer_id)) co_await send_secrets_update(*this, u->peer_id, *sid);
  } else if (auto* r = std::get_if<cmd::ResyncTransfers>(&command)) {
    // A peer without a session set is ignored. Otherwise the mark says what is wanted, and the
    // queue entry has the peer looked at.
    if (peer_sets.count(r->peer_id)) {
      resync.insert(r->peer_id);
      settle_queue.push_back(r->peer_id);
    }
  } else if (auto* c = std::get_if<cmd::CloseSession>(&command)) {
    close_session(c->session_id, c->code);
  } else if (auto* c = std::get_if<cmd::ClosePeer>(&command)) {
    for (auto sid : session_ids_of_peer(c->peer_id)) close_session(sid, c->code);
    // Dials in progress may have no session yet, so closing the sessions would not reach them.
    cancel_registrations(registry.sessions_of(c->peer_id));
  } else if (auto* l = std::get_if<cmd::SetLocalParams>(&command)) {
    params = std::move(l->params);
  }
}

}  // namespace vantor::session::hub
