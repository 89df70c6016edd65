// The hub's operations on one session: queueing and sending, closing, opening
// transfer streams, the current session of a peer, cancelling dials, refusing a
// stream, the secrets update and the settlement of a peer. All run on the hub task.

#include <algorithm>

#include "protocol/error_code.hpp"
#include "session/hub_state.hpp"
#include "util/chunk_pool.hpp"

namespace vantor::session::hub {
namespace ps = protocol::session;
using protocol::ErrorCode;

boost::asio::awaitable<void> Hub::emit(SessionEvent event) {
  if (events) co_await events->send(std::move(event));
}

SendOutcome Hub::queue_message(std::uint64_t sid, Message message, std::uint32_t stream_id, bool flag,
                               ReplyOutcome reply) {
  auto answer = [&](SendOutcome o) {
    if (reply) reply->send(o);
    return o;
  };
  auto* e = find(sid);
  if (!e) return answer(SendOutcome::NoSuchSession);
  const std::uint64_t limit = e->channel.recv_limit();
  auto* data = std::get_if<ps::TransferData>(&message);
  const bool is_data = data != nullptr;
  // DATA: only the heads are encoded here; the session task seals them with the file
  // bytes where those lie, off this task.
  auto frame = is_data ? ps::encode_data_head(*data, stream_id, flag) : ps::encode_message(message, stream_id, flag);
  const std::size_t frame_size = frame ? frame->size() + (is_data ? data->data.size() : 0) : 0;
  if (!frame || frame_size - std::min<std::size_t>(frame_size, ps::HEADER_LEN) > limit) {
    if (frame) wipe(*frame);
    if (is_data) chunk_pool::give(std::move(data->data));
    e->close_reason = SessionEndReason{SessionEndReason::Kind::Local, ErrorCode::LimitExceeded};
    e->io.push(channel::out::CloseNow{});
    // Nothing was queued: the caller is told so instead of hearing "queued".
    return answer(SendOutcome::TooLarge);
  }
  if (is_data) {
    channel::DataReply done;
    if (reply) done = [reply](std::uint8_t v) { reply->send(static_cast<SendOutcome>(v)); };
    channel::OutItem item = channel::out::Data{std::move(data->data), stream_id, std::move(done), std::move(*frame)};
    if (!e->io.push(std::move(item))) return answer(SendOutcome::NoSuchSession);
    return SendOutcome::Queued;
  }
  channel::OutItem item = channel::out::Frame{std::move(*frame), stream_id, flag};
  if (!e->io.push(std::move(item))) return answer(SendOutcome::NoSuchSession);
  return answer(SendOutcome::Queued);
}

SendOutcome Hub::send_on_session(std::uint64_t sid, std::uint32_t stream_id, Message message) {
  auto* e = find(sid);
  if (!e) return SendOutcome::NoSuchSession;
  auto sent = e->channel.send(now(), stream_id, false, std::move(message));
  if (!sent) return static_cast<SendOutcome>(sent.error());
  return queue_message(sid, std::move(sent->message), sent->stream_id, sent->flag, nullptr);
}

void Hub::send_on_session_with_reply(std::uint64_t sid, std::uint32_t stream_id, bool flag, Message message,
                                     ReplyOutcome reply) {
  auto* e = find(sid);
  if (!e) {
    if (reply) reply->send(SendOutcome::NoSuchSession);
    return;
  }
  auto sent = e->channel.send(now(), stream_id, flag, std::move(message));
  if (!sent) {
    if (reply) reply->send(static_cast<SendOutcome>(sent.error()));
    return;
  }
  queue_message(sid, std::move(sent->message), sent->stream_id, sent->flag, std::move(reply));
}

void Hub::apply_actions(std::uint64_t sid, channel::Actions actions) {
  for (auto& a : actions) {
    if (auto* s = std::get_if<channel::action::Send>(&a)) {
      queue_message(sid, std::move(s->message), s->stream_id, s->flag, nullptr);
    } else if (auto* c = std::get_if<channel::action::Close>(&a)) {
      record_close(sid, c->reason, c->immediate);
    }
  }
}

void Hub::record_close(std::uint64_t sid, SessionEndReason reason, bool immediate) {
  auto* e = find(sid);
  if (!e) return;
  if (!e->close_reason) e->close_reason = reason;
  if (immediate) {
    e->io.push(channel::out::CloseNow{});
  } else {
    e->io.push(channel::out::CloseGraceful{});
  }
}

void Hub::close_session(std::uint64_t sid, std::uint32_t code) {
  auto* e = find(sid);
  if (!e || e->channel.phase() == channel::Phase::Closed) return;
  apply_actions(sid, e->channel.close(code));
}

std::set<TransferId> Hub::open_transfer_ids(const std::string& peer_id) const {
  std::set<TransferId> out;
  for (const auto& [sid, e] : sessions) {
    if (e->peer_id != peer_id) continue;
    for (const auto& t : e->channel.open_transfers()) out.insert(t);
  }
  return out;
}

std::optional<std::uint64_t> Hub::current_session_of(const std::string& peer_id) const {
  auto it = peer_sets.find(peer_id);
  if (it == peer_sets.end()) return std::nullopt;
  return it->second.current();
}

Result<StreamOpened, SendOutcome> Hub::open_transfer_stream(const std::string& peer_id, ps::TransferOffer offer) {
  if (open_transfer_ids(peer_id).count(offer.transfer_id)) return unexpected(SendOutcome::TransferAlreadyStreaming);
  auto sid = current_session_of(peer_id);
  if (!sid) return unexpected(SendOutcome::NoCurrentSession);
  return offer_on_session(*sid, std::move(offer));
}

Result<StreamOpened, SendOutcome> Hub::offer_on_session(std::uint64_t sid, ps::TransferOffer offer) {
  auto* e = find(sid);
  if (!e) return unexpected(SendOutcome::NoSuchSession);
  auto stream_id = e->channel.streams().open_local();
  if (!stream_id) return unexpected(SendOutcome::StreamsExhausted);
  auto outcome = send_on_session(sid, *stream_id, Message(std::move(offer)));
  if (outcome != SendOutcome::Queued) {
    // The id stays used up, but the stream is not left open for the session's life.
    if (auto* again = find(sid)) again->channel.streams().close(*stream_id);
    return unexpected(outcome);
  }
  return StreamOpened{sid, *stream_id};
}

void Hub::cancel_registrations(const std::vector<std::uint64_t>& ids) {
  for (auto id : ids) {
    auto it = cancel_signals.find(id);
    if (it == cancel_signals.end()) continue;
    auto reply = std::move(it->second);
    cancel_signals.erase(it);
    reply.send(true);
  }
}

std::vector<std::uint64_t> Hub::session_ids_of_peer(const std::string& peer_id) const {
  std::vector<std::uint64_t> out;
  for (const auto& [sid, e] : sessions)
    if (e->peer_id == peer_id) out.push_back(sid);
  return out;
}

void refuse_stream(Hub& hub, std::uint64_t sid, std::unique_ptr<rt::ByteStream> stream, noise::Transport transport,
                   std::uint32_t code) {
  auto io = channel::spawn(hub.rt.executor(), hub.rt.blocking_executor(), sid, std::move(stream), std::move(transport), hub.task_events,
                           hub.task_ended);
  auto frame = ps::encode_message(Message(ps::ErrorMessage{code, true, std::nullopt}), 0, false);
  if (frame) io.push(channel::out::Frame{std::move(*frame), 0, false});
  io.push(channel::out::CloseGraceful{});
}

boost::asio::awaitable<void> send_secrets_update(Hub& hub, std::string peer_id, std::uint64_t sid) {
  auto store = hub.store;
  auto owed_job = [store, peer_id] { return store->secrets_update_state(peer_id); };
  auto owed = co_await store_job(hub, std::move(owed_job));
  if (!owed) {
    hub.close_session(sid, ErrorCode::StorageFailure);
    co_return;
  }
  if (!*owed) co_return;
  auto& o = **owed;
  ps::SecretsUpdate update;
  update.update_seq = o.update_seq;
  if (o.discovery_secret) update.discovery_secret = *o.discovery_secret;
  if (o.relay) update.relay = ps::RelayConfig{o.relay->url, o.relay->token.clone()};
  update.relay_removed = o.relay_removed && !o.relay;
  // The outcome is not looked at: an update that does not arrive goes out again at
  // the next settlement.
  hub.send_on_session(sid, 0, Message(std::move(update)));
}

// Repeats over the peer's current session what its transfers need after a change of
// session, in this order: cancellations, requests to resume, the owed secrets update,
// then the re-offers, each on a new stream.
boost::asio::awaitable<void> resync_session(Hub& hub, std::string peer_id, std::uint64_t sid) {
  const auto live = hub.open_transfer_ids(peer_id);
  ResyncLists lists;
  if (hub.transfers) {
    if (auto resync = hub.transfers->get()) lists = co_await resync(peer_id, live);
  }
  for (const auto& [id, code] : lists.cancels)
    hub.send_on_session(sid, 0, Message(ps::TransferCancel{id, code, std::nullopt}));
  for (const auto& id : lists.resumes)
    if (!live.count(id)) hub.send_on_session(sid, 0, Message(ps::TransferResume{id}));
  co_await send_secrets_update(hub, peer_id, sid);
  std::set<TransferId> offered;
  for (auto& offer : lists.offers) {
    if (!offered.insert(offer.transfer_id).second) continue;
    // A session that went away or ran out of stream numbers ends the pass; the sender
    // still holds those transfers and a later resync offers them again.
    if (!hub.offer_on_session(sid, std::move(offer))) break;
  }
}

boost::asio::awaitable<void> settle_peer(Hub& hub, std::string peer_id) {
  auto it = hub.peer_sets.find(peer_id);
  if (it == hub.peer_sets.end()) {
    hub.current.erase(peer_id);
    co_return;
  }
  for (const auto& c : it->second.resolve(hub.now().mono)) hub.close_session(c.session_id, c.code);
  auto chosen = hub.current_session_of(peer_id);
  const bool forced = hub.resync.erase(peer_id) > 0;
  if (!chosen) {
    hub.current.erase(peer_id);
    co_return;
  }
  auto cur = hub.current.find(peer_id);
  const bool changed = cur == hub.current.end() || cur->second != *chosen;
  hub.current[peer_id] = *chosen;
  if (changed || forced) co_await resync_session(hub, peer_id, *chosen);
}

}  // namespace vantor::session::hub
