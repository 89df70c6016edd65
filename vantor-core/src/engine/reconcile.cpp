#include "engine/reconcile.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "engine/engine.hpp"
#include "engine/engine_parts.hpp"
#include "rt/channel.hpp"
#include "transfer/tick_grid.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"

namespace vantor::engine::reconcile {

namespace {

using protocol::api::TransferState;

constexpr std::string_view LOG = "vantor_core::engine::reconcile";

// One line per change a person could ask about later (why a transfer stalled, who
// paused it), never per offset.
void log_change(const TransferRecord& r) {
  const auto& id = r.transfer_id;
  log::debug(LOG, "transfer state changed",
             {{"transfer", hex_encode(ByteView(id.data(), id.size()))},
              {"direction", r.direction == protocol::api::TransferDirection::incoming ? "incoming" : "outgoing"},
              {"state", static_cast<std::uint64_t>(r.state)},
              {"sender_paused", r.sender_paused.value_or(false)},
              {"receiver_paused", r.receiver_paused.value_or(false)},
              {"code", static_cast<std::uint64_t>(r.reason_code.value_or(0))},
              {"offset", r.offset}});
}

bool terminal(TransferState s) {
  return s == TransferState::completed || s == TransferState::cancelled || s == TransferState::failed;
}

bool differs(const Observed& o, const TransferRecord& r) {
  return o.state != r.state || o.sender_paused != r.sender_paused || o.receiver_paused != r.receiver_paused ||
         o.receiver_pause_reason != r.receiver_pause_reason || o.sender_pause_reason != r.sender_pause_reason ||
         o.code != r.reason_code;
}

void copy_compared(Observed& o, const TransferRecord& r) {
  o.state = r.state;
  o.sender_paused = r.sender_paused;
  o.receiver_paused = r.receiver_paused;
  o.receiver_pause_reason = r.receiver_pause_reason;
  o.sender_pause_reason = r.sender_pause_reason;
  o.code = r.reason_code;
}

std::uint64_t rate_of(std::uint64_t from, std::uint64_t to, std::uint64_t elapsed_ms) {
  const std::uint64_t moved = to >= from ? to - from : 0;
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t scaled = moved > MAX / 1000 ? MAX : moved * 1000;
  return scaled / std::max<std::uint64_t>(elapsed_ms, 1);
}

}  // namespace

protocol::ipc::Event transfer_view(const TransferRecord& r) {
  if (r.direction == protocol::api::TransferDirection::incoming && r.state == TransferState::pending_accept)
    return protocol::ipc::Event{protocol::ipc::TransferOffered{r}};
  return protocol::ipc::Event{protocol::ipc::TransferChanged{r}};
}

std::vector<protocol::ipc::Event> State::apply(const std::vector<TransferRecord>& records, Listing listing,
                                               Clock::time_point now) {
  std::vector<protocol::ipc::Event> out;
  // Publishes the last offset seen once the interval since the previous one has passed.
  auto progress = [&](const TransferKey& key, Observed& o) {
    const auto elapsed = now > o.progress_at ? now - o.progress_at : Clock::duration::zero();
    if (elapsed < PERIOD) return false;
    const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    protocol::ipc::TransferProgress p;
    p.transfer_id = key.transfer_id;
    p.peer_id = key.peer_id;
    p.direction = static_cast<protocol::api::TransferDirection>(key.direction - 1);
    p.bytes_transferred = p.bytes_stored = o.last_offset;
    p.rate = rate_of(o.progress_offset, o.last_offset, ms);
    out.push_back(protocol::ipc::Event{std::move(p)});
    o.progress_at = now;
    o.progress_offset = o.last_offset;
    return true;
  };
  const bool was_fresh = fresh();
  const bool full = listing == Listing::full;
  if (!entries_) entries_.emplace();
  std::set<TransferKey> seen;
  for (const auto& r : records) {
    const TransferKey key = transfer_key(r);
    if (full) seen.insert(key);
    auto it = entries_->find(key);
    if (it == entries_->end()) {
      if (!was_fresh) {
        log_change(r);
        out.push_back(transfer_view(r));
      }
      Observed o;
      o.progress_at = now;
      o.last_offset = o.progress_offset = r.offset;
      copy_compared(o, r);
      entries_->emplace(key, std::move(o));
      continue;
    }
    Observed& o = it->second;
    if (differs(o, r)) {
      log_change(r);
      out.push_back(transfer_view(r));
      copy_compared(o, r);
    }
    o.last_offset = r.offset;
    if (terminal(r.state) || o.last_offset == o.progress_offset || progress(key, o)) held_.erase(key);
    else held_.insert(key);
  }
  if (full) {
    std::erase_if(*entries_, [&](const auto& kv) { return !seen.count(kv.first); });
    std::erase_if(held_, [&](const TransferKey& k) { return !seen.count(k); });
  }
  // Offsets held back on rows not listed now (a row that stopped moving is not written,
  // so not listed, again) go out once their interval has passed.
  for (auto it = held_.begin(); it != held_.end();) it = progress(*it, entries_->at(*it)) ? held_.erase(it) : std::next(it);
  return out;
}

void State::forget(const std::vector<std::pair<std::string, std::array<std::uint8_t, 16>>>& incoming,
                   const std::vector<std::array<std::uint8_t, 16>>& outgoing) {
  if (!entries_) return;
  constexpr auto IN = static_cast<std::uint8_t>(static_cast<std::uint8_t>(protocol::api::TransferDirection::incoming) + 1);
  constexpr auto OUT = static_cast<std::uint8_t>(static_cast<std::uint8_t>(protocol::api::TransferDirection::outgoing) + 1);
  for (const auto& [peer, id] : incoming) {
    entries_->erase(TransferKey{peer, id, IN});
    held_.erase(TransferKey{peer, id, IN});
  }
  if (outgoing.empty()) return;
  // Outgoing notes carry no peer: one walk over the entries for all of them. Only
  // expiry and retention delete outgoing rows.
  const std::set<std::array<std::uint8_t, 16>> gone(outgoing.begin(), outgoing.end());
  std::erase_if(*entries_, [&](const auto& kv) { return kv.first.direction == OUT && gone.count(kv.first.transfer_id); });
  std::erase_if(held_, [&](const TransferKey& k) { return k.direction == OUT && gone.count(k.transfer_id); });
}

Cache::Cache(const rt::Executor& ex) : lock(ex, 1), wakeup(rt::Inbox<Nudge>::bounded(ex, 1)) {}

void Cache::wake() { wakeup->try_send(Nudge{}); }

namespace {

boost::asio::awaitable<void> run(std::weak_ptr<EngineRecord> weak, std::shared_ptr<Cache> cache,
                                 rt::WatchReceiver<bool> stop) {
  auto planned = Clock::now();
  auto last = Clock::time_point::min();  // when the last pass ended
  for (;;) {
    auto got = co_await rt::receive_until(*cache->wakeup, planned);
    if (stop.get() || stop.writer_gone()) co_return;
    if (!got) co_return;  // the wake-up channel is gone
    auto e = weak.lock();
    if (!e || !e->parts) co_return;
    auto transfers = e->parts->transfers;
    // Disarmed until the pass: the writes meanwhile wake nobody, the pass reads them all.
    transfers->touched->disarm();
    if (*got) {
      const auto now = Clock::now();
      const auto at = woken_pass_at(now, last);
      if (at > now) {
        planned = std::min(planned, at);  // a tick due sooner stays
        continue;
      }
    }
    const bool listening = listened(*e);
    // A late tick is not made up.
    planned = next_pass(Clock::now(), planned, !*got, listening);
    const bool owed = co_await pass(std::move(e));
    last = Clock::now();
    // Someone listens but nothing was written since and no pass is owed (progress held
    // back, a failed listing): no pass could find anything until a row is written, and
    // the first write wakes the loop. Rows written while the pass read are read once the
    // SPACING is over.
    if (listening && !owed && !transfer::engine::views_follow_files(*transfers)) {
      if (transfers->touched->arm_if_empty())
        planned = Clock::time_point::max();
      else
        planned = std::min(planned, woken_pass_at(Clock::now(), last));
    }
  }
}

}  // namespace

Clock::time_point next_pass(Clock::time_point now, Clock::time_point planned, bool came, bool listened) {
  if (!listened) return transfer::engine::next_on_grid(now, IDLE_PERIOD);
  const auto tick = transfer::engine::next_on_grid(now, PERIOD);
  // Woken while the tick planned is still to come: keep it, unless it was an idle one.
  return came || planned > tick ? tick : planned;
}

Clock::time_point woken_pass_at(Clock::time_point now, Clock::time_point last) {
  return std::max(now, last + SPACING);
}

bool listened(EngineRecord& engine) {
  auto& hub = *engine.events;
  return events::live_connections(hub, 4) || events::live_connections(hub, 5) || events::live_connections(hub, 6);
}

boost::asio::awaitable<bool> pass(std::shared_ptr<EngineRecord> engine) {
  if (!engine->parts) co_return false;
  auto& parts = *engine->parts;
  auto cache = parts.reconcile;
  auto permit = co_await cache->lock.acquire();
  if (!permit) co_return false;
  auto& hub = *engine->events;
  if (!listened(*engine)) {
    cache->state.clear();
    parts.transfers->touched->take();  // nobody to tell: the next subscriber's pass lists all
    co_return false;
  }
  auto transfers = parts.transfers;
  const auto evs = co_await fold(std::move(transfers), cache->state);
  for (const auto& ev : evs) events::publish(hub, ev);
  // A failed listing is tried again at the tick, not once a SPACING.
  co_return cache->state.holds_progress() || cache->state.listing_failed();
}

boost::asio::awaitable<std::vector<protocol::ipc::Event>> fold(std::shared_ptr<transfer::engine::TransferEngine> transfers,
                                                               State& state) {
  // Taken before the rows are read: a write noted after this is read next time.
  auto notes = transfers->touched->take();
  state.set_listing_failed(false);
  if (state.fresh() || notes.all) {
    auto listed = co_await transfer::engine::list_all(transfers);
    if (!listed) {
      transfers->touched->all();  // the next pass lists every row again
      state.set_listing_failed(true);
      co_return std::vector<protocol::ipc::Event>{};
    }
    co_return state.apply(*listed, Listing::full, Clock::now());
  }
  if (notes.incoming.empty() && notes.outgoing.empty() && !transfer::engine::views_follow_files(*transfers))
    co_return state.apply({}, Listing::changed, Clock::now());  // only what was held back
  auto changed = co_await transfer::engine::list_changed(transfers, std::move(notes));
  if (!changed) {
    transfers->touched->all();
    state.set_listing_failed(true);
    co_return std::vector<protocol::ipc::Event>{};
  }
  state.forget(changed->gone_incoming, changed->gone_outgoing);
  co_return state.apply(changed->records, Listing::changed, Clock::now());
}

rt::TaskHandle spawn(const std::shared_ptr<EngineRecord>& engine) {
  auto& parts = *engine->parts;
  // Weakly: the rows' notes may outlive the runtime, which its channels must not.
  std::weak_ptr<rt::Inbox<Nudge>> wakeup = parts.reconcile->wakeup;
  parts.transfers->touched->set_waker([wakeup] {
    if (auto inbox = wakeup.lock()) inbox->try_send(Nudge{});
  });
  return rt::spawn(engine->runtime.executor(), run(engine, parts.reconcile, parts.shutdown.subscribe()), "reconcile");
}

}  // namespace vantor::engine::reconcile
