// Where every inbound transfer message and every session change goes: the matching
// receiver or sender operation runs as a job, and its Effects go to the event task.
// Messages are handled one at a time, in arrival order: the session-event pump awaits
// each call, jobs included, before it takes the next event.
#include <algorithm>

#include "transfer/engine_internal.hpp"
#include "util/chunk_pool.hpp"

namespace vantor::transfer::engine {
using namespace detail;
using protocol::ErrorCode;

namespace {

constexpr std::uint8_t STATUS_CLOSED = 2;
constexpr std::uint8_t RX_COMPLETED = 5;  // the receiver's state of a file in place

// A storage error of an offer, DATA or the sender's end of data fails that stream, so
// the sender learns of it (302) and the stream closes.
template <class R>
awaitable<R> storage_failure(const EnginePtr& e, R result, StreamKey key, std::optional<Id16> id) {
  if (result || result.error().kind() == EngineError::Kind::InjectedCrash) co_return result;
  auto fail = [key, id](receiver::ReceiverState& r) -> Result<Effects, EngineError> {
    return receiver::fail_stream(r, key, id);
  };
  auto failed = co_await receiver_job(e, std::move(fail));
  if (failed || !id) co_return failed;
  // Even the failure could not be recorded: the sender still learns of it, and the
  // settling pass after the refused writes ends the row.
  Effects fx;
  fx.send_cancel(key, *id, 302);
  co_return R(std::move(fx));
}

// DATA streams whose job's records were lost that way: parked at their durable offsets,
// not failed. Should even the parking's result be lost, the sender still hears the pause.
awaitable<void> park_lost(const EnginePtr& e, std::vector<StreamKey> streams) {
  using Paused = std::vector<std::pair<StreamKey, Id16>>;
  auto paused = std::make_shared<Paused>();
  auto park = [streams = std::move(streams), paused](receiver::ReceiverState& r) -> Result<Effects, EngineError> {
    Effects fx;
    for (const auto& k : streams) {
      const auto* key = r.streams.key_of(k);
      const std::optional<Id16> id = key ? std::optional<Id16>(key->transfer_id) : std::nullopt;
      auto one = receiver::park_lost_stream(r, k);
      if (id && !one.outbox.empty()) paused->emplace_back(k, *id);
      fx.merge(std::move(one));
    }
    return fx;
  };
  auto parked = co_await receiver_job(e, std::move(park));
  if (!parked && parked.error().kind() != EngineError::Kind::InjectedCrash) {
    Effects fx;
    fx.write_refused = true;
    for (const auto& [k, id] : *paused) fx.send_to_stream(k, true, ps::Message(ps::TransferPause{id}));
    parked = std::move(fx);
  }
  deliver(*e, std::move(parked));
}

// A DATA job's error: a refusal parks the stream, anything else fails it.
awaitable<void> data_failure(const EnginePtr& e, Result<Effects, EngineError> result, StreamKey key) {
  if (!result && lost_to_refusal(result.error())) {
    std::vector<StreamKey> one{key};
    co_await park_lost(e, std::move(one));
    co_return;
  }
  const std::optional<Id16> none;
  deliver(*e, co_await storage_failure(e, std::move(result), key, none));
}

// Sender first, then the receiver whatever the sender's outcome; either error wins.
Result<Effects, EngineError> both(Result<Effects, EngineError> sent, Result<Effects, EngineError> received) {
  if (!sent) return sent;
  if (!received) return received;
  sent->merge(std::move(*received));
  return sent;
}

awaitable<void> answer_status(const EnginePtr& e, const std::string& peer, const Id16& id) {
  auto incoming = [peer, id](receiver::ReceiverState& r) { return receiver::load_for_message(r, peer, id); };
  auto in = co_await receiver_job(e, std::move(incoming));
  if (!in) co_return;
  std::optional<ps::TransferStatus::Known> known;
  if (*in) {
    known = ps::TransferStatus::Known{(*in)->code, (*in)->offset};
  } else {
    auto outgoing = [peer, id](sender::SenderState& s) { return sender::load_for_message(s, peer, id); };
    auto out = co_await sender_job(e, std::move(outgoing));
    if (!out) co_return;
    if (*out) known = ps::TransferStatus::Known{(*out)->code, (*out)->offset};
  }
  // An unknown transfer is answered with state 0 and no offset.
  if (!known) known = ps::TransferStatus::Known{0, std::nullopt};
  Effects fx;
  fx.send_to_peer(peer, ps::Message(ps::TransferStatus{id, known}));
  e->events.send(std::move(fx));
}

// The receiver's FIN at the end of the data stream: the file is in place. Once a job
// here has recorded that (or found it recorded) and come back, its commit final, the
// same word again needs no job.
awaitable<void> on_completion(const EnginePtr& e, Instant now, const std::string& peer, const Id16& id) {
  if (e->completions.contains(peer, id)) {
    e->events.send(Effects{});  // what the job would have found: nothing to do
    co_return;
  }
  auto outcome = std::make_shared<sender::FinOutcome>(sender::FinOutcome::unchanged);
  auto op = [now, peer, id, outcome](sender::SenderState& s) { return sender::on_fin(s, now, peer, id, outcome.get()); };
  auto got = co_await sender_job(e, std::move(op));
  if (got && *outcome == sender::FinOutcome::completed) e->completions.add(peer, id);
  deliver(*e, std::move(got));
}

}  // namespace

void CompletionsRecorded::add(const std::string& peer, const Id16& id) {
  std::lock_guard held(mutex_);
  if (!pairs_.emplace(peer, id).second) return;
  order_.emplace_back(peer, id);
  if (order_.size() <= KEPT) return;
  pairs_.erase(order_.front());
  order_.pop_front();
}

bool CompletionsRecorded::contains(const std::string& peer, const Id16& id) const {
  std::lock_guard held(mutex_);
  return pairs_.count(Pair(peer, id)) != 0;
}

awaitable<void> detail::park_lost_streams(const EnginePtr& e, std::vector<StreamKey> streams) {
  co_await park_lost(e, std::move(streams));
}

PeerLimits limits_of(const session::channel::SessionInfo& info) {
  PeerLimits l;
  l.max_message_size = info.negotiated.max_message_size;
  l.max_streams = info.negotiated.max_transfers;
  l.window = info.negotiated.transfer_window;
  l.resume_allowed = info.negotiated.partial_resume;
  return l;
}

awaitable<void> handle_message(EnginePtr e, MessageIn in) {
  const Instant now = mono_now();
  const std::string peer = in.peer_id;
  const StreamKey key = in.key;
  const std::optional<StreamKey> key_or_none = key.stream_id == 0 ? std::nullopt : std::optional<StreamKey>(key);
  auto& m = in.message;

  if (auto* fin = std::get_if<ps::TransferFin>(&m); fin && in.end_of_stream) {
    const Id16 id = fin->transfer_id;
    co_await on_completion(e, now, peer, id);
    co_return;
  }
  if (in.status == STATUS_CLOSED && !heard_on_closed_stream(m, in.end_of_stream)) co_return;

  if (auto* err = std::get_if<ps::ErrorMessage>(&m)) {
    if (key.stream_id == 0) {
      e->events.send(Effects{});
      co_return;
    }
    auto op = [now, peer, key, code = err->code](sender::SenderState& s) {
      return sender::on_peer_error(s, now, peer, key, code);
    };
    deliver(*e, co_await sender_job(e, std::move(op)));
  } else if (auto* offer = std::get_if<ps::TransferOffer>(&m)) {
    const Id16 id = offer->transfer_id;
    auto op = [now, peer, key, o = std::move(*offer)](receiver::ReceiverState& r) mutable {
      return receiver::on_offer(r, now, peer, key, std::move(o));
    };
    auto got = co_await receiver_job(e, std::move(op));
    const std::optional<Id16> offered = id;
    deliver(*e, co_await storage_failure(e, std::move(got), key, offered));
  } else if (auto* acc = std::get_if<ps::TransferAccept>(&m)) {
    // An answer moves the window of its own transfer only.
    auto op = [now, peer, key, a = *acc](sender::SenderState& s) { return sender::on_answer(s, now, peer, key, a); };
    auto got = co_await sender_job_streaming(e, acc->transfer_id, std::move(op));
    deliver(*e, std::move(got));
  } else if (auto* data = std::get_if<ps::TransferData>(&m)) {
    auto op = [now, key, d = std::move(*data)](receiver::ReceiverState& r) mutable {
      auto done = receiver::on_data(r, now, key, d);
      chunk_pool::give(std::move(d.data));  // written or refused: the buffer goes round again
      return done;
    };
    auto got = co_await receiver_job(e, std::move(op));
    co_await data_failure(e, std::move(got), key);
  } else if (auto* fin = std::get_if<ps::TransferFin>(&m)) {
    const Id16 id = fin->transfer_id;
    auto op = [key, f = *fin](receiver::ReceiverState& r) { return receiver::on_fin(r, key, f); };
    auto got = co_await receiver_job(e, std::move(op));
    const std::optional<Id16> finished = id;
    deliver(*e, co_await storage_failure(e, std::move(got), key, finished));
  } else if (auto* c = std::get_if<ps::TransferCancel>(&m)) {
    auto sop = [now, peer, key_or_none, msg = *c](sender::SenderState& s) {
      return sender::on_peer_cancel(s, now, peer, key_or_none, msg);
    };
    auto sent = co_await sender_job(e, std::move(sop));
    auto rop = [peer, key_or_none, msg = *c](receiver::ReceiverState& r) {
      return receiver::on_cancel(r, peer, key_or_none, msg);
    };
    auto received = co_await receiver_job(e, std::move(rop));
    deliver(*e, both(std::move(sent), std::move(received)));
  } else if (auto* st = std::get_if<ps::TransferStatus>(&m)) {
    if (st->known) {
      // The other side's state, asked for by the re-drive pass or told with a result:
      // each side acts on it for a transfer of its own.
      const Id16 id = st->transfer_id;
      const std::uint8_t code = st->known->state;
      // A completion told again (its FIN came first): the row says so already.
      if (code == RX_COMPLETED && e->completions.contains(peer, id)) {
        e->events.send(Effects{});
        co_return;
      }
      // Ours to send: the receiver half has no row of it (ids of the two directions are
      // drawn apart), so the word after every received file costs one job, not two.
      auto ours = std::make_shared<bool>(false);
      auto completed = std::make_shared<bool>(false);
      auto sop = [now, peer, id, code, ours, completed](sender::SenderState& s) {
        auto fx = sender::on_status(s, now, peer, id, code);
        if (auto row = sender::load(s, id); row && *row && (*row)->peer_id == peer) {
          *ours = true;
          *completed = (*row)->state == sender::OutgoingState::completed;
        }
        return fx;
      };
      auto sent = co_await sender_job_streaming(e, id, std::move(sop));
      if (*ours) {
        if (sent && *completed) e->completions.add(peer, id);
        deliver(*e, std::move(sent));
        co_return;
      }
      auto rop = [peer, id, code](receiver::ReceiverState& rs) { return receiver::on_status(rs, peer, id, code); };
      auto received = co_await receiver_job(e, std::move(rop));
      deliver(*e, both(std::move(sent), std::move(received)));
    } else {
      co_await answer_status(e, peer, st->transfer_id);
    }
  } else if (auto* r = std::get_if<ps::TransferResume>(&m)) {
    auto op = [now, peer, id = r->transfer_id](sender::SenderState& s) {
      return sender::on_receiver_resume(s, now, peer, id);
    };
    auto got = co_await sender_job(e, std::move(op));
    e->events.wake();
    deliver(*e, std::move(got));
  } else if (auto* p = std::get_if<ps::TransferPause>(&m)) {
    const Id16 id = p->transfer_id;
    auto sop = [peer, key_or_none, id](sender::SenderState& s) {
      return sender::on_receiver_pause(s, peer, key_or_none, id);
    };
    auto sent = co_await sender_job(e, std::move(sop));
    auto rop = [peer, key_or_none, id](receiver::ReceiverState& rs) {
      return receiver::on_sender_pause(rs, peer, key_or_none, id);
    };
    auto received = co_await receiver_job(e, std::move(rop));
    deliver(*e, both(std::move(sent), std::move(received)));
  } else {
    e->events.send(Effects{});
  }
}

bool is_stream_data(const session::hub::SessionEvent& event) {
  const auto* m = std::get_if<session::hub::ev::Message>(&event);
  return m && m->event != STATUS_CLOSED && std::holds_alternative<ps::TransferData>(m->message);
}

awaitable<void> on_data_run(EnginePtr e, std::vector<session::hub::SessionEvent> run) {
  struct Item {
    StreamKey key;
    ps::TransferData data;
  };
  auto items = std::make_shared<std::vector<Item>>();
  items->reserve(run.size());
  for (auto& ev : run) {
    auto& m = std::get<session::hub::ev::Message>(ev);
    const StreamKey key{m.session_id, m.stream_id};
    auto& data = std::get<ps::TransferData>(m.message);
    if (take_whole_file(e, key, data)) continue;
    items->push_back(Item{key, std::move(data)});
  }
  // Each chunk's own record, in order; `failed` stops the run at the chunk it names.
  struct Step {
    std::vector<Effects> records;
    std::size_t next = 0;
    std::optional<EngineError> failed;
  };
  std::size_t from = 0;
  // How far the jobs got, kept outside their results: a result lost with its batch
  // still tells which chunks were written, and their buffers are already given back.
  auto reached = std::make_shared<std::size_t>(0);
  while (from < items->size()) {
    if (e->halted()) break;
    auto op = [items, from, reached, store = e->store](receiver::ReceiverState& r) -> Result<Step, EngineError> {
      Step out;
      out.next = from;
      // A halt seen between chunks stops the run where a pump would have stopped.
      while (out.next < items->size() && !store->halted.load()) {
        auto& it = (*items)[out.next++];
        *reached = out.next;
        auto done = receiver::on_data(r, mono_now(), it.key, it.data);
        chunk_pool::give(std::move(it.data.data));  // written or refused: the buffer goes round again
        if (!done) {
          out.failed = std::move(done).error();
          break;
        }
        if (!done->empty()) out.records.push_back(std::move(*done));
      }
      return out;
    };
    auto got = co_await receiver_job(e, std::move(op));
    const std::optional<Id16> none;
    if (!got) {
      const std::size_t ran = std::max(*reached, from);
      if (ran == from) {
        // The job never ran its chunks through (a poisoned half): this chunk fails as it
        // would alone, and the next job meets the same.
        Result<Effects, EngineError> lost = unexpected(std::move(got).error());
        deliver(*e, co_await storage_failure(e, std::move(lost), (*items)[from].key, none));
        ++from;
        continue;
      }
      // It ran them, and what they recorded is gone with the batch: each of their
      // streams goes as one chunk's lost job would go alone (parked when state.db
      // refused the batch). Those chunks are never run again (their buffers went back
      // to the pool).
      std::vector<StreamKey> streams;
      for (std::size_t i = from; i < ran; ++i)
        if (std::find(streams.begin(), streams.end(), (*items)[i].key) == streams.end())
          streams.push_back((*items)[i].key);
      if (lost_to_refusal(got.error())) {
        co_await park_lost(e, std::move(streams));
      } else {
        for (const auto& k : streams) {
          Result<Effects, EngineError> lost = unexpected(got.error());
          deliver(*e, co_await storage_failure(e, std::move(lost), k, none));
        }
      }
      from = ran;
      continue;
    }
    for (auto& rec : got->records) e->events.send(std::move(rec));
    if (got->failed) {
      note(*e, *got->failed);  // an injected crash halts the engine, as its own job would
      Result<Effects, EngineError> failed = unexpected(std::move(*got->failed));
      co_await data_failure(e, std::move(failed), (*items)[got->next - 1].key);
    } else if (got->next == from) {
      break;  // halted before the first chunk
    }
    from = got->next;
  }
  for (std::size_t i = from; i < items->size(); ++i) chunk_pool::give(std::move((*items)[i].data.data));
}

awaitable<void> on_session_event(EnginePtr e, session::hub::SessionEvent event) {
  if (e->halted()) co_return;
  namespace ev = session::hub::ev;
  if (auto* up = std::get_if<ev::SessionUp>(&event)) {
    const std::string peer = up->peer_id;
    const std::uint64_t sid = up->session_id;
    const PeerLimits limits = limits_of(up->info);
    const Instant now = mono_now();
    auto reg = [sid, limits](receiver::ReceiverState& r) -> Result<void, EngineError> {
      r.streams.insert(sid, limits);
      return {};
    };
    log_failure(co_await receiver_job(e, std::move(reg)), "register session");
    auto pump = [peer, sid, limits, now](sender::SenderState& s) {
      s.peer_sessions.register_session(peer, sid, limits);
      return sender::pump_peer_job(s, peer, now);
    };
    deliver(*e, co_await sender_job(e, std::move(pump)));
  } else if (auto* ended = std::get_if<ev::SessionEnded>(&event)) {
    const std::uint64_t sid = ended->session_id;
    auto detach = [sid](receiver::ReceiverState& r) { return receiver::detach_session(r, sid); };
    deliver(*e, co_await receiver_job(e, std::move(detach)));
    std::optional<std::uint32_t> peer_code;
    if (ended->reason.kind == session::hub::SessionEndReason::Kind::PeerFatal) peer_code = ended->reason.code;
    auto lost = [peer = ended->peer_id, sid, ids = ended->open_transfers, peer_code](sender::SenderState& s) {
      return sender::session_lost(s, peer, sid, ids, peer_code);
    };
    deliver(*e, co_await sender_job(e, std::move(lost)));
  } else if (auto* msg = std::get_if<ev::Message>(&event)) {
    MessageIn in{msg->peer_id, std::move(msg->message), StreamKey{msg->session_id, msg->stream_id}, msg->flag,
                 msg->event};
    co_await handle_message(e, std::move(in));
  }
}

awaitable<session::hub::ResyncLists> on_peer_session(std::weak_ptr<TransferEngine> weak, std::string peer,
                                                     std::set<Id16> live) {
  session::hub::ResyncLists out;
  auto e = weak.lock();
  if (!e || e->halted()) co_return out;
  const Instant now = mono_now();
  auto resync = [peer, now, live](sender::SenderState& s) { return sender::resync_peer(s, peer, now, live); };
  if (auto got = co_await sender_job(e, std::move(resync))) {
    // Re-offers go through the runner like any offer, so that each entry is bound to
    // the stream its own offer opened; the hub's review is over before they are opened.
    Effects offers;
    offers.stream_offers = std::move(got->offers);
    e->events.send(std::move(offers));
    out.cancels = std::move(got->cancels);
  }
  auto pending = [](sender::SenderState& s) { return take_pending_effects(s); };
  deliver(*e, co_await sender_job(e, std::move(pending)));
  auto resumable = [peer, live](receiver::ReceiverState& r) { return receiver::list_for_peer(r, peer, live); };
  if (auto got = co_await receiver_job(e, std::move(resumable))) out.resumes = std::move(*got);
  co_return out;
}

session::hub::TransferResync resync_hook(std::weak_ptr<TransferEngine> engine) {
  return [engine](std::string peer, std::set<Id16> live) { return on_peer_session(engine, std::move(peer), std::move(live)); };
}

}  // namespace vantor::transfer::engine
