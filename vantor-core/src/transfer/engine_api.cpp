// The transfer operations of the engine API, the API views of rows, and the engine's
// start. Every read and change runs as a job on its side; a change's Effects go to the
// event task.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>

#include "transfer/dbq_transfer.hpp"
#include "transfer/engine_internal.hpp"
#include "transfer/whole_file.hpp"
#include "util/log.hpp"

namespace vantor::transfer::engine {
using namespace detail;
using protocol::api::TransferDirection;
using protocol::api::TransferRecord;
using protocol::api::TransferState;

awaitable<void> event_task(std::weak_ptr<TransferEngine> weak, rt::Receiver<EventItem> inbox);
awaitable<void> maintenance_task(std::weak_ptr<TransferEngine> weak, rt::Receiver<Wake> wake);

namespace {

// Row times are signed and record times unsigned. Without the clamp, -1 would turn into
// 18446744073709551615 and sort behind every real time; here it becomes 0.
std::uint64_t not_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Common end of the changing operations: a failed job gives its error to the API caller and
// delivers nothing. Success means that the job went through, not that its messages have already
// been sent.
template <class R>
Result<void, EngineError> send_effects(const TransferEngine& e, R r) {
  if (!r) return unexpected(std::move(r).error());
  deliver(e, std::move(r));
  return {};
}

}  // namespace

TransferRecord incoming_view(const TransferEngine& e, const transfer::store::IncomingTransferRow& row) {
  TransferRecord r;
  r.transfer_id = row.transfer_id;
  r.direction = TransferDirection::incoming;
  r.peer_id = row.peer_id;
  r.file_name = row.file_name;
  r.file_size = row.file_size;
  r.offset = row.received_offset;
  // API states are numbered one above the stored ones, so stored value 0 is shown as 1. The two
  // enums must keep the same order: a state inserted in one of them alone shifts the meaning of
  // those behind it.
  r.state = static_cast<TransferState>(static_cast<std::uint8_t>(row.state) + 1);
  r.reason_code = row.reason_code;
  // The path stays unset until the file is in its final place, so a view of an unfinished transfer
  // does not point at a partial file.
  if (row.state == transfer::store::IncomingState::completed && row.final_path) {
    if (e.settings.host_kind == HostKind::desktop) {
      r.path = *row.final_path;
    } else {
      const std::filesystem::path final_path(*row.final_path), dir(e.incoming_dir);
      // Compares path text without touching the disk. With incoming_dir /data/in, the file
      // /data/in/a/b.txt gives a/b.txt, while /other/b.txt gives ../../other/b.txt, whose first
      // part shows that it lies outside. The result is empty when no relative form exists, for
      // instance between an absolute and a relative path.
      auto rel = final_path.lexically_relative(dir);
      if (!rel.empty() && *rel.begin() != "..") {
        r.path = rel.string();
      } else if (final_path.has_filename()) {
        // Outside the incoming directory a non-desktop host is shown the bare file name, b.txt in
        // the example above. The full path is used when there is no name to take, as with a path
        // that ends in a slash.
        r.path = final_path.filename().string();
      } else {
        r.path = *row.final_path;
      }
    }
  }
  r.created_at = not_negative(row.created_at);
  r.updated_at = not_negative(row.updated_at);
  r.expires_at = not_negative(row.expires_at);
  r.sender_paused = row.sender_paused;
  // The stored reason doubles as the paused flag: having one means paused. A reason other than
  // user is shown as space.
  r.receiver_paused = row.receiver_pause_reason.has_value();
  if (row.receiver_pause_reason)
    r.receiver_pause_reason = *row.receiver_pause_reason == transfer::store::ReceiverPauseReason::user
                                  ? protocol::api::PauseReason::user
                                  : protocol::api::PauseReason::space;
  return r;
}

TransferRecord outgoing_view(const TransferEngine& e, const transfer::store::OutgoingTransferRow& row) {
  TransferRecord r;
  r.transfer_id = row.transfer_id;
  r.direction = TransferDirection::outgoing;
  r.peer_id = row.peer_id;
  r.file_name = row.file_name;
  r.file_size = row.file_size;
  r.offset = row.acked_offset;
  r.state = static_cast<TransferState>(sender::status_code(row.state));
  r.reason_code = row.reason_code;
  r.path = row.source_path;
  r.created_at = not_negative(row.created_at);
  r.updated_at = not_negative(row.updated_at);
  r.expires_at = not_negative(row.expires_at);
  r.sender_paused = row.sender_paused;
  r.receiver_paused = row.receiver_paused;
  // On a browser host the view of an unfinished row also depends on its source file. If the hook
  // gives no name for the source, the record is shown as paused without a reason, whatever the row
  // says; if the file is there and the row is paused, the reason is user. A reader can thus tell a
  // missing file from the user's own pause. The row itself is not changed.
  if (views_follow_files(e) && !transfer::store::is_terminal(row.state)) {
    if (!e.file_hook->browser_file_name(row.source_path)) {
      r.sender_paused = true;
    } else if (row.sender_paused) {
      r.sender_pause_reason = protocol::api::PauseReason::user;
    }
  }
  return r;
}

std::vector<TransferRecord> views_of(const TransferEngine& e, const std::vector<transfer::store::IncomingTransferRow>& incoming,
                                     const std::vector<transfer::store::OutgoingTransferRow>& outgoing) {
  std::vector<TransferRecord> out;
  out.reserve(incoming.size() + outgoing.size());
  for (const auto& row : incoming) out.push_back(incoming_view(e, row));
  for (const auto& row : outgoing) out.push_back(outgoing_view(e, row));
  // Oldest first, incoming before outgoing at the same time, then by id. An outgoing row of time
  // 5, an incoming one of 5 and an outgoing one of 3 come out as outgoing 3, incoming 5, outgoing
  // 5. Incoming rows are looked up by peer and id together, so two peers may share an id; the
  // stable sort keeps such rows in the order they were given.
  std::stable_sort(out.begin(), out.end(), [](const TransferRecord& a, const TransferRecord& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    if (a.direction != b.direction) return a.direction == TransferDirection::incoming;
    return a.transfer_id < b.transfer_id;
  });
  return out;
}

// The halves are read by two jobs in turn, so the list is not one snapshot: a change made between
// them can show in the outgoing rows and not in the incoming ones. An error in either half gives
// no list at all.
awaitable<Result<std::vector<TransferRecord>, EngineError>> list_all(EnginePtr e) {
  auto rop = [](receiver::ReceiverState& r) { return ::vantor::engine::dbq::locked_list_incoming(r.db); };
  auto in = co_await receiver_job(e, std::move(rop));
  if (!in) co_return unexpected(std::move(in).error());
  auto sop = [](sender::SenderState& s) { return ::vantor::engine::dbq::locked_list_outgoing(s.db); };
  auto out = co_await sender_job(e, std::move(sop));
  if (!out) co_return unexpected(std::move(out).error());
  co_return views_of(*e, *in, *out);
}

awaitable<Result<std::vector<TransferRecord>, EngineError>> list_unfinished(EnginePtr e) {
  auto rop = [](receiver::ReceiverState& r) { return receiver::list_unfinished(r); };
  auto in = co_await receiver_job(e, std::move(rop));
  if (!in) co_return unexpected(std::move(in).error());
  auto sop = [](sender::SenderState& s) { return sender::list_unfinished(s); };
  auto out = co_await sender_job(e, std::move(sop));
  if (!out) co_return unexpected(std::move(out).error());
  co_return views_of(*e, *in, *out);
}

// Both settings have to say browser. They are set independently of each other, and browser_host is
// also what start() hands to the sender half and the store.
bool views_follow_files(const TransferEngine& e) {
  return e.settings.host_kind == HostKind::browser && e.settings.browser_host;
}

awaitable<Result<ChangedRows, EngineError>> list_changed(EnginePtr e, TouchedRows::Taken notes) {
  using transfer::store::IncomingTransferRow;
  using transfer::store::OutgoingTransferRow;
  // Shared with the jobs, not borrowed from this frame: a queued job runs even when its
  // caller is gone (the engine stopping destroys the waiting pass).
  struct Listing {
    TouchedRows::Taken notes;
    ChangedRows out;
  };
  // The lambdas below capture this pointer by value, so notes and output live until the last job
  // that uses them is gone.
  auto st = std::make_shared<Listing>(Listing{std::move(notes), {}});
  std::vector<IncomingTransferRow> in;
  if (!st->notes.incoming.empty()) {
    auto rop = [st](receiver::ReceiverState& r) -> Result<std::vector<IncomingTransferRow>, EngineError> {
      std::vector<IncomingTransferRow> rows;
      // Rows and gone list both start afresh within the operation, so running it again would not
      // name a gone row twice.
      st->out.gone_incoming.clear();
      for (const auto& [peer, id] : st->notes.incoming) {
        auto row = receiver::get(r, peer, id);
        if (!row) return unexpected(std::move(row).error());
        // The outer result tells whether the read worked, the inner one whether the row exists. A
        // missing row is an answer, reported as gone, while a failed read ends the whole pass, so
        // a row is not called gone because of a store error.
        if (*row)
          rows.push_back(std::move(**row));
        else
          st->out.gone_incoming.emplace_back(peer, id);
      }
      return rows;
    };
    auto got = co_await receiver_job(e, std::move(rop));
    if (!got) co_return unexpected(std::move(got).error());
    in = std::move(*got);
  }
  const bool follows_files = views_follow_files(*e);
  std::vector<OutgoingTransferRow> sent;
  // On a browser host the sender job runs even with no outgoing notes, because a source file can
  // vanish without a row being written.
  if (!st->notes.outgoing.empty() || follows_files) {
    auto sop = [st, follows_files](sender::SenderState& s) -> Result<std::vector<OutgoingTransferRow>, EngineError> {
      std::vector<OutgoingTransferRow> rows;
      st->out.gone_outgoing.clear();
      if (follows_files) {
        auto live = sender::list_unfinished(s);
        if (!live) return unexpected(std::move(live).error());
        rows = std::move(*live);
      }
      for (const auto& id : st->notes.outgoing) {
        // The unfinished rows are already in the list, so a note for one of them must not add it
        // twice. With A and B listed and notes for B and D, B is skipped and D is loaded: it joins
        // the rows if it still exists, for instance as a finished transfer, and otherwise counts
        // as gone. On other hosts the list starts empty, and the check drops just repeated notes.
        const bool listed = std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.transfer_id == id; });
        if (listed) continue;
        auto row = sender::load(s, id);
        if (!row) return unexpected(std::move(row).error());
        if (*row)
          rows.push_back(std::move(**row));
        else
          st->out.gone_outgoing.push_back(id);
      }
      return rows;
    };
    auto got = co_await sender_job(e, std::move(sop));
    if (!got) co_return unexpected(std::move(got).error());
    sent = std::move(*got);
  }
  // Moved out after both waits have ended, when neither operation is still filling it.
  ChangedRows out = std::move(st->out);
  out.records = views_of(*e, in, sent);
  co_return out;
}

awaitable<Result<std::optional<transfer::store::IncomingTransferRow>, EngineError>> get_incoming(EnginePtr e, std::string peer,
                                                                                      Id16 id) {
  auto op = [peer, id](receiver::ReceiverState& r) { return receiver::get(r, peer, id); };
  co_return co_await receiver_read(e, std::move(op));
}

awaitable<Result<TransferRecord, ::vantor::engine::api::ApiError>> get_transfer(EnginePtr e, std::string peer, Id16 id,
                                                                             TransferDirection direction) {
  using ::vantor::engine::api::ApiError;
  const ApiError not_found{protocol::ErrorCode::NotFound, std::nullopt};
  if (direction == TransferDirection::incoming) {
    auto row = co_await get_incoming(e, peer, id);
    if (!row) co_return unexpected(ApiError::from_engine_error(std::move(row).error()));
    if (!*row) co_return unexpected(not_found);
    co_return incoming_view(*e, **row);
  }
  auto op = [id](sender::SenderState& s) { return sender::load(s, id); };
  auto row = co_await sender_read(e, std::move(op));
  if (!row) co_return unexpected(ApiError::from_engine_error(std::move(row).error()));
  // Outgoing rows are loaded by id alone, so the peer is compared here. Another peer's transfer
  // gives the same NotFound as a missing row, which matches the incoming side, where the peer is
  // part of the lookup.
  if (!*row || (*row)->peer_id != peer) co_return unexpected(not_found);
  co_return outgoing_view(*e, **row);
}

awaitable<Result<void, EngineError>> cancel(EnginePtr e, std::string peer, Id16 id, TransferDirection direction) {
  if (direction == TransferDirection::incoming) {
    auto op = [peer, id](receiver::ReceiverState& r) { return receiver::cancel(r, peer, id); };
    co_return send_effects(*e, co_await receiver_job(e, std::move(op)));
  }
  // Taken before the job is queued, so the sender half works with the time of the request and not
  // with the time its turn came.
  const Instant now = mono_now();
  auto op = [now, peer, id](sender::SenderState& s) { return sender::cancel(s, now, peer, id); };
  co_return send_effects(*e, co_await sender_job(e, std::move(op)));
}

awaitable<Result<void, EngineError>> pause(EnginePtr e, std::string peer, Id16 id, TransferDirection direction) {
  if (direction == TransferDirection::incoming) {
    // What the pause tells the sender, kept outside its result: should its batch be
    // refused, the pause still holds (its stream is ended and the settling pass records
    // it), and the sender still hears of it.
    auto told = std::make_shared<std::vector<OutboxTarget>>();
    auto op = [peer, id, told](receiver::ReceiverState& r) {
      auto fx = receiver::pause(r, peer, id);
      // The targets are copied while the job still has its Effects; if its batch is then refused,
      // the caller gets an error in their place.
      if (fx)
        for (const auto& out : fx->outbox)
          if (std::holds_alternative<ps::TransferPause>(out.message)) told->push_back(out.target);
      return fx;
    };
    auto got = co_await receiver_job(e, std::move(op));
    // Replaces the lost Effects when the pause took hold in memory but its write was refused. The
    // three tests belong together: an operation that failed by itself has left nothing in told,
    // and an error of another kind is passed on as it is. The pause messages are rebuilt for the
    // same targets, ending the stream where the target is one, and got becomes a success, so the
    // caller hears that the pause holds.
    if (!got && !told->empty() && lost_to_refusal(got.error())) {
      Effects fx;
      for (const auto& target : *told) {
        if (const auto* stream = std::get_if<StreamKey>(&target))
          fx.send_to_stream(*stream, true, ps::Message(ps::TransferPause{id}));
        else
          fx.send_to_peer(peer, ps::Message(ps::TransferPause{id}));
      }
      fx.write_refused = true;
      got = std::move(fx);
    }
    co_return send_effects(*e, std::move(got));
  }
  auto op = [peer, id](sender::SenderState& s) { return sender::pause(s, peer, id); };
  co_return send_effects(*e, co_await sender_job(e, std::move(op)));
}

awaitable<Result<void, EngineError>> resume(EnginePtr e, std::string peer, Id16 id, TransferDirection direction) {
  if (direction == TransferDirection::incoming) {
    auto op = [peer, id](receiver::ReceiverState& r) { return receiver::resume(r, peer, id); };
    co_return send_effects(*e, co_await receiver_job(e, std::move(op)));
  }
  const Instant now = mono_now();
  auto op = [now, peer, id](sender::SenderState& s) { return sender::resume(s, now, peer, id); };
  co_return send_effects(*e, co_await sender_job(e, std::move(op)));
}

awaitable<Result<Id16, EngineError>> send(EnginePtr e, std::string peer, std::string source) {
  auto op = [peer, source](sender::SenderState& s) { return sender::create(s, peer, source); };
  auto made = co_await sender_job(e, std::move(op));
  if (!made) co_return unexpected(std::move(made).error());
  // The id is returned as soon as the row's job has succeeded; the work its Effects ask for is
  // done later by the event task, and a failure there does not come back through this call.
  e->events.send(std::move(made->second));
  co_return made->first;
}

Started start(rt::Runtime& rt, StartHandles h, StartSettings settings) {
  receiver::ReceiverState rs(h.db, h.clock, h.crash_points, h.file_hook, h.free_space);
  rs.incoming_dir = h.incoming_dir;
  rs.min_free_space_margin = h.min_free_space_margin;
  rs.owns_received_files = settings.non_desktop_host;
  rs.whole_files = std::make_shared<receiver::WholeFiles>();
  // Copies of the shared pointers are taken now because rs is moved into the store below. Engine
  // and receiver then use the same whole_files, and engine, receiver and sender the same touched
  // rows.
  auto whole_files = rs.whole_files;
  sender::SenderState ss(h.db, h.clock, h.crash_points, h.file_hook);
  ss.touched = rs.touched;
  auto touched = rs.touched;
  sender::apply_settings(ss, sender::SenderSettings{settings.staging_dir, settings.browser_host});
  auto store = std::make_shared<TransferStore>(std::move(rs), std::move(ss), settings.browser_host);
  auto e = std::make_shared<TransferEngine>(rt, store);
  // Unbounded, so that a sender on any thread can queue Effects without waiting for room.
  auto [event_tx, event_rx] = rt::channel<EventItem>(rt.executor(), rt::Inbox<EventItem>::UNBOUNDED);
  e->events = EventSender(std::move(event_tx), store);
  auto [notice_tx, notice_rx] = rt::channel<TransferNotice>(rt.executor(), rt::Inbox<TransferNotice>::UNBOUNDED);
  e->notices = std::move(notice_tx);
  e->hub = std::move(h.hub);
  e->file_hook = h.file_hook;
  e->incoming_dir = h.incoming_dir;
  e->db_path = h.db_path;
  e->settings = settings;
  e->hashed = std::make_shared<HashedQueue>();
  e->touched = std::move(touched);
  e->whole_files = std::move(whole_files);
  lend_whole_files(e);
  std::weak_ptr<TransferEngine> weak = e;
  // One slot is enough: a wake carries no data, so a second one waiting behind the first would
  // tell the task nothing new.
  auto [wake_tx, wake_rx] = rt::channel<Wake>(rt.executor(), 1);
  e->maintenance_wake = std::move(wake_tx);
  // The engine owns the store and the store owns this callback. A strong pointer here would close
  // a circle, and dropping the engine handle would no longer end anything.
  store->wake_maintenance = [weak] {
    if (auto engine = weak.lock()) engine->maintenance_wake.try_send(Wake{});  // full: a wake is already there
  };
  // Spawned last, since a task may start on another thread at once and has to find the engine's
  // fields filled in.
  asio::co_spawn(rt.make_strand(), event_task(weak, std::move(event_rx)), rt.supervised("transfer_events"));
  asio::co_spawn(rt.make_strand(), maintenance_task(weak, std::move(wake_rx)), rt.supervised("transfer_maintenance"));
  return Started{std::move(e), std::move(notice_rx)};
}

std::weak_ptr<TransferEngine> start_handle(const EnginePtr& engine) { return engine; }

awaitable<Result<void, EngineError>> reconcile_at_start(EnginePtr e) {
  auto rrec = [](receiver::ReceiverState& r) { return receiver::reconcile_rows_at_start(r); };
  auto received = co_await receiver_job(e, std::move(rrec));
  if (!received) co_return unexpected(std::move(received).error());
  // Sent before the sender half is reconciled, so these Effects are already queued if that half
  // then fails.
  e->events.send(std::move(*received));
  auto srec = [](sender::SenderState& s) { return sender::reconcile_at_start(s); };
  auto sent = co_await sender_job(e, std::move(srec));
  if (!sent) co_return unexpected(std::move(sent).error());
  e->events.send(std::move(*sent));
  co_return Result<void, EngineError>();
}

namespace {

// A sweep cut short by the engine's stop did not fail: its wait ended, and the next
// start runs it again.
awaitable<void> sweep_failed(std::string_view what, const EngineError& err) {
  // A co_awaited coroutine shares its caller's cancellation state, so this shows a stop that hit
  // the sweep itself.
  const auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  // The maintenance task's hourly expiry runs the same passes again.
  log::warn(LOG, "start-up sweep failed", {{"sweep", std::string(what)}, {"error", err.fmt()}});
}

}  // namespace

awaitable<void> start_sweeps_incoming(std::weak_ptr<TransferEngine> weak) {
  {
    // The strong reference ends with this block and is taken anew for the expiry, so an engine
    // dropped in between is let go and the second pass does not run. A failed staging sweep is
    // reported and does not keep the expiry from running.
    auto e = weak.lock();
    if (!e) co_return;
    auto sweep = [](receiver::ReceiverState& r) { return receiver::sweep_staging_at_start(r); };
    auto swept = co_await receiver_job(e, std::move(sweep));
    if (!swept) co_await sweep_failed("staging files", swept.error());
  }
  auto e = weak.lock();
  if (!e) co_return;
  auto rexp = [](receiver::ReceiverState& r) { return receiver::expire(r); };
  auto rexpired = co_await receiver_job(e, std::move(rexp));
  if (!rexpired) co_await sweep_failed("incoming expiry", rexpired.error());
}

awaitable<void> start_sweeps_outgoing(std::weak_ptr<TransferEngine> weak) {
  // Held until the job is back, so the engine outlives this one pass; if it is already gone there
  // is nothing to sweep.
  auto e = weak.lock();
  if (!e) co_return;
  auto sexp = [](sender::SenderState& s) { return sender::expire(s); };
  auto sexpired = co_await sender_job(e, std::move(sexp));
  if (!sexpired) co_await sweep_failed("outgoing expiry", sexpired.error());
}

}  // namespace vantor::transfer::engine
