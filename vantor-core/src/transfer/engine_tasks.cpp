// The effects runner and the tasks it starts: the event task, the maintenance task,
// outgoing data batches, source hashing, durability and verification. None of them
// logs: a failed job is dropped, and what a peer or the user must learn travels in
// an Effects record.
#include <algorithm>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "transfer/engine_internal.hpp"
#include "transfer/tick_grid.hpp"

namespace vantor::transfer::engine {
using namespace detail;

namespace {

constexpr auto MAINTENANCE_TICK = std::chrono::milliseconds(250);
constexpr auto SPACE_RECHECK_INTERVAL = std::chrono::seconds(60);
constexpr auto EXPIRY_SWEEP_INTERVAL = std::chrono::seconds(3600);
constexpr auto SETTLE_RETRY_INTERVAL = std::chrono::seconds(2);
constexpr auto REDRIVE_INTERVAL = std::chrono::seconds(2);

template <class Task>
void spawn(const EnginePtr& e, Task task, const char* name) {
  asio::co_spawn(e->rt.executor(), std::move(task), e->rt.supervised(name));
}

}  // namespace

void EventSender::send(Effects record) const {
  if (!halted_ || halted()) return;
  EventItem item(std::move(record));
  tx_.try_send(std::move(item));  // false: the event task is gone, the record with it
}

awaitable<void> EventSender::flush(const rt::Executor& ex) const {
  if (!halted_ || halted()) co_return;
  auto [reply, answer] = rt::oneshot<bool>(ex);
  EventItem item(Flush{std::move(reply)});
  if (!tx_.try_send(std::move(item))) co_return;
  (void)co_await answer.get();  // empty: the event task ended first
}

void EventSender::wake() const {
  if (!halted_ || halted()) return;
  EventItem item(Wake{});
  tx_.try_send(std::move(item));
}

awaitable<void> effects_runner(EnginePtr e, Effects rec) {
  e->messages_sent.fetch_add(rec.outbox.size() + rec.stream_offers.size(), std::memory_order_relaxed);
  for (auto& out : rec.outbox) {
    if (e->halted()) co_return;
    if (auto* p = std::get_if<PeerTarget>(&out.target)) {
      co_await e->hub.send_to_peer(p->peer_id, std::move(out.message));
    } else {
      const auto key = std::get<StreamKey>(out.target);
      std::optional<ps::Message> word;
      if (const auto* c = std::get_if<ps::TransferCancel>(&out.message)) word.emplace(*c);
      if (const auto* p = std::get_if<ps::TransferPause>(&out.message)) word.emplace(*p);
      const auto sent =
          co_await e->hub.send_on_session(key.session_id, key.stream_id, out.end_stream, std::move(out.message));
      // A pause or cancel whose stream the peer ended meanwhile still has to reach it,
      // and nothing asks for it again: it goes on the session's control stream.
      if (word && (sent == session::hub::SendOutcome::StreamClosed || sent == session::hub::SendOutcome::StreamNotOpen))
        co_await e->hub.send_on_session(key.session_id, 0, false, std::move(*word));
    }
  }
  for (const auto& c : rec.session_closes) e->hub.close_session(c.session_id, c.code);
  for (auto& offer : rec.stream_offers) {
    const auto id = offer.transfer_id;
    const auto generation = offer.generation;
    auto message = offer_message(offer);
    auto opened = co_await e->hub.open_transfer_stream(offer.peer_id, std::move(message));
    if (opened) {
      const StreamKey key{opened->session_id, opened->stream_id};
      // An answer held until now may start the data.
      auto bind = [id, generation, key](sender::SenderState& s) { return sender::bind_offer(s, id, generation, key); };
      auto bound = co_await sender_job_streaming(e, id, std::move(bind));
      deliver(*e, std::move(bound));
    } else if (opened.error() == session::hub::SendOutcome::TransferAlreadyStreaming) {
      // 15: a stream of this transfer is still open; when an earlier offer of ours
      // opened it after its entry went, the receiver's answer comes there.
      auto take = [id, generation](sender::SenderState& s) { return sender::offer_met_open_stream(s, id, generation); };
      auto taken = co_await sender_job(e, std::move(take));
      e->events.wake();
      deliver(*e, std::move(taken));
    } else {
      // Any other refusal, or the hub gone, withdraws the offer.
      auto end = [id, generation](sender::SenderState& s) { return sender::end_stream(s, id, false, generation); };
      log_failure(co_await sender_job(e, std::move(end)), "end offer stream");
    }
  }
  if (!rec.staging_removals.empty()) {
    auto remove = [paths = std::move(rec.staging_removals)](receiver::ReceiverState& r) -> Result<void, EngineError> {
      // Missing ones are fine; one that cannot go is found by the start-up sweep.
      for (const auto& p : paths) (void)r.file_hook->remove_file(p);
      return {};
    };
    log_failure(co_await receiver_job(e, std::move(remove)), "remove staging files");
  }
  for (auto& n : rec.notices) e->notices.try_send(std::move(n));
  for (auto& v : rec.verifications) spawn(e, verify_and_promote_task(e, std::move(v)), "transfer_verify");
  for (auto& d : rec.receive_progress) spawn(e, receive_progress_task(e, std::move(d)), "transfer_progress");
  for (auto& h : rec.sends) spawn(e, hash_task(e, std::move(h)), "transfer_hash");
}

awaitable<void> event_task(std::weak_ptr<TransferEngine> weak, rt::Receiver<EventItem> inbox) {
  for (;;) {
    auto item = co_await inbox.receive();
    if (!item) co_return;
    auto e = weak.lock();
    if (!e) co_return;
    if (auto* rec = std::get_if<Effects>(&*item)) {
      co_await effects_runner(e, std::move(*rec));
      continue;
    }
    if (auto* flush = std::get_if<Flush>(&*item)) {
      flush->done.send(true);
      continue;
    }
    auto list = [](sender::SenderState& s) -> Result<std::vector<Id16>, EngineError> {
      return s.in_flight.streaming_ids();
    };
    auto ids = co_await sender_job(e, std::move(list));
    if (!ids) continue;
    for (const auto& id : *ids) spawn(e, stream_task(e, id), "transfer_stream");
  }
}

namespace {

// After state.db refused writes: once it takes a write again, both halves settle the
// rows that nothing drives, and when both passes commit the trouble is over. Until then
// it is tried again. The probe goes first, so that a pass rarely runs (and changes the
// live tables) only to see its writes refused.
awaitable<void> settle_after_refusals(EnginePtr e) {
  const std::uint64_t seen = e->refusals->seen.load();
  auto probe = [](receiver::ReceiverState& r) { return receiver::write_probe(r); };
  if (!co_await receiver_job(e, std::move(probe))) co_return;
  auto rop = [](receiver::ReceiverState& r) { return receiver::settle_undriven(r); };
  auto received = co_await closing_receiver_job(e, std::move(rop));
  if (!received) co_return;
  e->events.send(std::move(*received));
  auto told = [](receiver::ReceiverState& r) -> receiver::R<void> {
    receiver::completions_told(r);
    return {};
  };
  log_failure(co_await receiver_job(e, std::move(told)), "completions told");
  // Hash outcomes that could not be recorded go in first, so their rows leave hashing.
  std::vector<sender::HashedSource> unrecorded;
  {
    std::lock_guard held(e->hashed->mutex);
    unrecorded.swap(e->hashed->unrecorded);
  }
  const Instant now = mono_now();
  auto sop = [now, unrecorded = std::move(unrecorded)](sender::SenderState& s) mutable {
    return sender::settle_undriven(s, now, std::move(unrecorded));
  };
  auto sent = co_await sender_job(e, std::move(sop));
  if (!sent) co_return;
  e->events.send(std::move(*sent));
  e->refusals->settled.store(seen);
}

// Both halves look for rows of connected peers that nothing drives, and say again what
// went missing; the sender's half names the peers that have a session, and those whose
// session is new since its last pass.
awaitable<void> redrive_pass(const EnginePtr& e, Instant now) {
  struct Peers {
    std::set<std::string> connected, came_back;
  };
  auto peers = std::make_shared<Peers>();
  auto sop = [now, peers](sender::SenderState& s) {
    const auto before = s.redrive_seen_sessions;
    for (const auto& [peer, session] : s.peer_sessions.current()) {
      peers->connected.insert(peer);
      if (std::find(before.begin(), before.end(), std::pair(peer, session)) == before.end())
        peers->came_back.insert(peer);
    }
    return sender::redrive(s, now);
  };
  auto sent = co_await sender_job(e, std::move(sop));
  e->events.wake();
  deliver(*e, std::move(sent));
  // Run with no peer too, so that the half knows it has looked.
  auto rop = [now, peers](receiver::ReceiverState& r) {
    return receiver::redrive(r, now, peers->connected, peers->came_back);
  };
  deliver(*e, co_await receiver_job(e, std::move(rop)));
}

// A stream task whose job failed (a refused write, or a batch rolled back with it)
// leaves the transfer, so that it is not held in flight with nothing to drive it.
awaitable<void> leave_stream(const EnginePtr& e, Id16 id, std::uint64_t generation, const EngineError& err) {
  if (err.kind() == EngineError::Kind::InjectedCrash || e->halted()) co_return;
  auto stream = std::make_shared<std::optional<StreamKey>>();
  auto leave = [id, generation, stream](sender::SenderState& s) {
    if (const auto* entry = s.in_flight.find(id); entry && entry->generation == generation) *stream = entry->stream;
    return sender::abandon_stream(s, id, generation);
  };
  auto left = co_await sender_job(e, std::move(leave));
  if (left) {
    deliver(*e, std::move(left));
  } else if (*stream) {
    // Lost with its batch: the receiver still learns that the stream ended.
    Effects fx;
    fx.send_to_stream(**stream, true, ps::Message(ps::TransferPause{id}));
    e->events.send(std::move(fx));
  }
}

// Whether a tick's jobs could find anything, looked at from this thread without waiting:
// an idle engine then posts nothing to the blocking pool. A half that is held (or
// poisoned) counts as having work; its jobs then run as they would.
bool tick_has_work(TransferStore& store, Instant now) {
  {
    auto r = store.receiver.try_lock();
    if (!r || receiver::may_have_due_work(**r)) return true;
  }
  auto s = store.sender.try_lock();
  return !s || sender::sweep_due(**s, now);
}

// What the last re-drive passes left: whether either half changed since (a half that is
// held counts as changed, so a busy engine passes every REDRIVE_INTERVAL as it did), and
// when the next pass falls due by time alone.
struct RedriveLook {
  bool stale = true;
  Instant due = Instant::max();
};
RedriveLook look_at_redrive(TransferStore& store) {
  RedriveLook out{false, Instant::max()};
  {
    auto r = store.receiver.try_lock();
    if (!r) return {};
    out.stale = receiver::redrive_stale(**r);
    out.due = (**r).redrive_due;
  }
  auto s = store.sender.try_lock();
  if (!s) return {};
  out.stale = out.stale || sender::redrive_stale(**s);
  out.due = std::min(out.due, (**s).redrive_due);
  return out;
}

// Whether the task may sleep, and until when: nothing in either half falls due but by
// the time answered (a re-drive, a peer's offer back-off), the last re-drive passes saw
// the rows and sessions as they are, and no settling is owed. The flag goes up first,
// so that a job finishing after the look wakes the task (store_jobs.hpp); one that
// finished before it is seen by the look.
std::optional<Instant> go_quiet(TransferEngine& e) {
  auto& store = *e.store;
  store.maintenance_quiet.store(true);
  std::optional<Instant> until;
  if (!e.refusals->pending()) {
    auto r = store.receiver.try_lock();
    if (r && !receiver::may_have_due_work(**r) && !receiver::redrive_stale(**r)) until = (**r).redrive_due;
  }
  if (until) {
    auto s = store.sender.try_lock();
    if (s && sender::nothing_timed(**s) && !sender::redrive_stale(**s))
      until = std::min(*until, sender::next_timed(**s));
    else
      until.reset();
  }
  if (!until) store.maintenance_quiet.store(false);
  return until;
}

// The first tick at which a timed pass (space recheck, expiry sweep, or what the halves
// answered) is due.
rt::Clock::time_point quiet_until(Instant now, Instant last_space_check, Instant last_expiry, Instant halves) {
  const auto due =
      std::min({last_space_check + SPACE_RECHECK_INTERVAL, last_expiry + EXPIRY_SWEEP_INTERVAL, halves});
  return first_tick_for(due, now, MAINTENANCE_TICK);
}

}  // namespace

awaitable<void> maintenance_task(std::weak_ptr<TransferEngine> weak, rt::Receiver<Wake> wake) {
  auto last_space_check = mono_now();
  auto last_expiry = last_space_check;
  auto last_settle = last_space_check;
  auto last_redrive = last_space_check;
  bool quiet = false;
  auto wake_at = next_on_grid(rt::Clock::now(), MAINTENANCE_TICK);
  for (;;) {
    auto got = co_await rt::receive_until(wake.inbox(), wake_at);
    if (!got) co_return;  // the engine is gone
    if (*got) {
      // A job finished while nothing was due: back to ticking, from the next tick on.
      // One that comes while ticking is left over from a look that found work: the
      // tick planned stays, and is taken now if it is already due.
      if (quiet) wake_at = next_on_grid(rt::Clock::now(), MAINTENANCE_TICK);
      quiet = false;
      if (rt::Clock::now() < wake_at) continue;
    }
    wake_at = next_on_grid(rt::Clock::now(), MAINTENANCE_TICK);
    auto e = weak.lock();
    if (!e) co_return;
    if (e->halted()) continue;
    const Instant now = mono_now();
    if (tick_has_work(*e->store, now)) {
      auto due = [now](receiver::ReceiverState& r) { return receiver::start_due_work(r, now); };
      deliver(*e, co_await receiver_job(e, std::move(due)));
      auto sweep = [now](sender::SenderState& s) { return sender::sweep_offers(s, now); };
      deliver(*e, co_await sender_job(e, std::move(sweep)));
    }
    // A pass when one falls due, or, at most every REDRIVE_INTERVAL, when rows or
    // sessions changed since the last: what it left to wait for may be out of date.
    if (const auto look = look_at_redrive(*e->store);
        now >= look.due || (look.stale && now - last_redrive >= REDRIVE_INTERVAL)) {
      last_redrive = now;
      co_await redrive_pass(e, now);
    }
    if (e->refusals->pending() && now - last_settle >= SETTLE_RETRY_INTERVAL) {
      last_settle = now;
      co_await settle_after_refusals(e);
    }
    if (now - last_space_check >= SPACE_RECHECK_INTERVAL) {
      last_space_check = now;
      auto recheck = [](receiver::ReceiverState& r) { return receiver::recheck_space(r); };
      deliver(*e, co_await closing_receiver_job(e, std::move(recheck)));
    }
    if (now - last_expiry >= EXPIRY_SWEEP_INTERVAL) {
      last_expiry = now;
      auto rexp = [](receiver::ReceiverState& r) { return receiver::expire(r); };
      log_failure(co_await receiver_job(e, std::move(rexp)), "expire received");
      auto sexp = [](sender::SenderState& s) { return sender::expire(s); };
      log_failure(co_await sender_job(e, std::move(sexp)), "expire sent");
    }
    const auto until = go_quiet(*e);
    quiet = until.has_value();
    if (quiet) wake_at = quiet_until(now, last_space_check, last_expiry, *until);
  }
}

namespace {

// The read just sent reached the end of the file: nothing more can go on this stream,
// so the read is let go of in the job that sent it, and no plan job follows.
bool release_if_last(sender::SenderState& s, const Id16& id, std::uint64_t generation) {
  if (!s.in_flight.all_sent(id, generation)) return false;
  s.in_flight.end_read(id, generation);
  return true;
}

}  // namespace

awaitable<void> stream_task(EnginePtr e, Id16 id) {
  std::optional<sender::ReadOutcome> none;
  co_await stream_task_planned(std::move(e), id, std::move(none));
}

awaitable<void> detail::stream_task_planned(EnginePtr e, Id16 id, std::optional<sender::ReadOutcome> planned) {
  // The read of the chunk before, when it was sent: let go of in the job that plans the
  // next one, so a stream costs one job per chunk fewer.
  std::optional<std::uint64_t> sent_read;
  for (;;) {
    if (e->halted()) {
      std::optional<std::uint64_t> held = sent_read;
      // A plan made for this task and never run holds its read too.
      if (planned) {
        if (auto* r = std::get_if<sender::ReadRequest>(&*planned)) held = r->generation;
        if (auto* m = std::get_if<sender::Emitted>(&*planned); m && !m->read_released) held = m->generation;
      }
      if (held) {
        auto release = [id, g = *held](sender::SenderState& s) -> Result<void, EngineError> {
          s.in_flight.end_read(id, g);
          return {};
        };
        log_failure(co_await sender_job(e, std::move(release)), "end read");
      }
      co_return;
    }
    Result<sender::ReadOutcome, EngineError> outcome = sender::ReadOutcome(sender::Idle{});
    if (planned) {
      // Planned by the job that took the receiver's answer.
      outcome = std::move(*planned);
      planned.reset();
    } else {
      // The generation the plan met: a refused job leaves the transfer of that one.
      auto met = std::make_shared<std::optional<std::uint64_t>>();
      auto plan = [id, sent_read, met](sender::SenderState& s) {
        if (sent_read) s.in_flight.end_read(id, *sent_read);
        if (const auto* entry = s.in_flight.find(id)) *met = entry->generation;
        return sender::read_chunk(s, id);
      };
      sent_read.reset();
      outcome = co_await sender_job(e, std::move(plan));
      if (!outcome) {
        if (*met) co_await leave_stream(e, id, **met, outcome.error());
        co_return;
      }
    }
    if (std::holds_alternative<sender::Idle>(*outcome)) co_return;

    Result<Effects, EngineError> step = Effects{};
    std::uint64_t generation = 0;
    bool last = false;
    if (auto* emitted = std::get_if<sender::Emitted>(&*outcome)) {
      // Read in place by the plan, whose read is still held unless it reached the end of
      // the file: the next plan lets it go.
      step = std::move(emitted->effects);
      generation = emitted->generation;
      last = emitted->read_released;
    } else {
      auto req = std::make_shared<sender::ReadRequest>(std::move(std::get<sender::ReadRequest>(*outcome)));
      generation = req->generation;
      auto read = [req]() -> sender::ReadResult {
        auto got = fs::read_exact_at(*req->file, req->offset, req->lengths);
        if (!got) return std::nullopt;
        return std::move(*got);
      };
      // The read and the job that sends what it read run on one pool thread.
      auto ends = std::make_shared<bool>(false);
      auto emit = [req, id, generation, ends](sender::SenderState& s, std::optional<sender::ReadResult> got) {
        if (!got) return sender::fail_chunk_read(s, id, generation);
        auto fx = sender::apply_chunk_read(s, std::move(*req), std::move(*got));
        if (fx) *ends = release_if_last(s, id, generation);
        return fx;
      };
      step = co_await sender_job_after(e, std::move(read), std::move(emit));
      last = *ends;
    }

    bool go_on = false, wake = false;
    if (!step) {
      // What the step planned or sent may be gone with its result: the entry cannot be
      // trusted to go on from here.
      co_await leave_stream(e, id, generation, step.error());
      co_return;
    }
    if (step) {
      if (!step->outbox.empty() || !step->notices.empty()) {
        co_await effects_runner(e, std::move(*step));
        if (last) co_return;
        go_on = true;
      } else {
        wake = true;
      }
    }
    if (go_on) {
      sent_read = generation;
      continue;
    }
    // Let go of here unless the sending job did so already.
    if (!last) {
      auto release = [id, generation](sender::SenderState& s) -> Result<void, EngineError> {
        s.in_flight.end_read(id, generation);
        return {};
      };
      log_failure(co_await sender_job(e, std::move(release)), "end read");
    }
    if (wake) e->events.wake();
    co_return;
  }
}

awaitable<void> hash_task(EnginePtr e, HashJob job) {
  auto hook = job.file_hook;
  std::optional<std::filesystem::path> staging;
  if (job.staging_dir) staging = *job.staging_dir;
  auto work = [hook, staging, path = job.source_path] { return fs::hash_source(*hook, staging, path); };
  auto outcome = co_await rt::blocking(e->rt, std::move(work));
  if (!outcome) co_return;  // stays hashing until the next start makes a new job
  auto& queue = *e->hashed;
  {
    std::lock_guard held(queue.mutex);
    queue.waiting.push_back(sender::HashedSource{job.transfer_id, std::move(*outcome)});
    if (queue.recording) co_return;  // the task recording now takes this one next
    queue.recording = true;
  }
  for (;;) {
    std::vector<sender::HashedSource> batch;
    {
      std::lock_guard held(queue.mutex);
      batch.swap(queue.waiting);
      if (batch.empty()) {
        queue.recording = false;
        co_return;
      }
    }
    const Instant now = mono_now();
    auto kept = std::make_shared<std::vector<sender::HashedSource>>(batch);
    auto record = [now, b = std::move(batch)](sender::SenderState& s) mutable {
      return sender::finish_hashing_batch(s, now, std::move(b));
    };
    auto recorded = co_await sender_job(e, std::move(record));
    if (!recorded && recorded.error().kind() != EngineError::Kind::InjectedCrash) {
      // The rows stay hashing with nothing to move them on: the settling pass after
      // the refused writes records these outcomes again.
      std::lock_guard held(queue.mutex);
      for (auto& h : *kept) queue.unrecorded.push_back(std::move(h));
    }
    deliver(*e, std::move(recorded));
  }
}

// The promotion and the job that records it run on one pool thread, one after the other.
awaitable<void> verify_and_promote_task(EnginePtr e, fs::PromotionRequest request) {
  auto req = std::make_shared<fs::PromotionRequest>(std::move(request));
  if (req->expect_completion) req->coming = req->expect_completion();
  auto promote = [req] { return fs::promote(*req); };
  // Whatever stops this verification short leaves its entry to no one: it goes, and
  // the row is settled as at start (by the pass after refused writes, or a restart).
  auto left = std::make_shared<LeftClosing>();
  auto finish = [req, left](receiver::ReceiverState& r,
                            std::optional<fs::PromotionOutcome> o) -> Result<Effects, EngineError> {
    ::vantor::store::GroupFlush::keep_until_given(std::move(req->coming));
    note_closing(r, receiver::TransferKey{req->peer_id, req->transfer_id}, *left);
    if (!o) return unexpected(EngineError::io_other(::vantor::engine::dbq::BLOCKING_TASK_FAILED));
    auto fx = receiver::finish_verification(r, std::move(*req), std::move(*o));
    if (fx) note_verifications(r, *fx, *left);
    return fx;
  };
  auto finished = co_await receiver_job_after(e, std::move(promote), std::move(finish));
  co_await drop_closing_if_lost(e, finished, left);
  deliver(*e, std::move(finished));
}

awaitable<void> receive_progress_task(EnginePtr e, DurabilityItem item) {
  if (e->halted()) co_return;
  auto it = std::make_shared<DurabilityItem>(std::move(item));
  const StreamKey key = it->stream;
  const Id16 id = it->transfer_id;
  const std::uint64_t generation = it->generation;
  // The flush and the checkpoint that rests on it run on one pool thread, one after the
  // other; the checkpoint's commit still comes only after the flush has returned.
  auto sync = [it] { return sync_part_file(*it); };
  auto threw = std::make_shared<bool>(false);
  auto check = [it, threw, store = e->store](receiver::ReceiverState& r,
                                             std::optional<DurabilityOutcome> o) -> Result<Effects, EngineError> {
    if (!o) {
      *threw = true;
      return receiver::fail_stream_job(r, it->stream, it->peer_id, it->transfer_id, it->generation, it->offset);
    }
    // Halted meanwhile by another job's crash point: nothing more is written.
    if (store->halted.load()) return Effects{};
    return receiver::checkpoint(r, std::move(*it), *o);
  };
  auto done = co_await receiver_job_after(e, std::move(sync), std::move(check));
  if (done || *threw || done.error().kind() == EngineError::Kind::InjectedCrash) {
    deliver(*e, std::move(done));
    co_return;
  }
  // Lost with a batch state.db refused: the offset was never recorded, so the stream
  // stops at the one before, as a pause.
  const bool refused = lost_to_refusal(done.error());
  auto fail = [key, id, generation, refused](receiver::ReceiverState& r) -> Result<Effects, EngineError> {
    if (refused) return receiver::park_lost_stream(r, key, generation);
    return receiver::fail_stream(r, key, id);
  };
  deliver(*e, co_await receiver_job(e, std::move(fail)));
}

}  // namespace vantor::transfer::engine
