// The per-peer scheduler: re-offers interrupted rows, then offers queued rows within
// the peer's free slots and its back-off, after checking that each source is still
// the file that was hashed.
#include <algorithm>
#include <limits>

#include "transfer/sender_internal.hpp"

namespace vantor::transfer::sender {
using namespace detail;
using protocol::ErrorCode;

namespace {

// Serves as the row limit for a browser engine, and as the clamp that keeps the unsigned slot
// count from turning negative when it is cast for the store.
constexpr std::int64_t NO_LIMIT = std::numeric_limits<std::int64_t>::max();

bool has_browser_name(SenderState& s, const std::string& path) {
  return s.file_hook->browser_file_name(path).has_value();
}

}  // namespace

// True means the source still matches the row's stamp. False means either that a browser engine
// has no name for the path, which leaves the row untouched, or that the row is now stored as
// cancelled.
EResult<bool> check_source(SenderState& s, OutgoingTransferRow& row, Effects& fx, CancelList* cancels) {
  if (s.browser_engine && !is_finished(row.state) && !has_browser_name(s, row.source_path)) return false;
  bool readable = false, unchanged = false;
  auto look = [&](fs::HookFile& file) {
    auto stamp = file.stamp();
    readable = stamp.has_value();
    unchanged = readable && stamp_matches(*stamp, row);
  };
  if (s.hashed_now && s.hashed_now->transfer_id == row.transfer_id) {
    // Hashed by the create running now: the file the digest came from. Its path is
    // opened and checked again when the data starts.
    look(*s.hashed_now->file);
  } else if (auto opened = open_source(s, row.source_path)) {
    look(**opened);
  }
  if (unchanged) return true;

  row.state = OutgoingState::cancelled;
  row.reason_code = ErrorCode::SourceChanged;
  if (auto r = save(s, row); !r) return unexpected(std::move(r).error());
  // resync_peer passes a list and returns the cancels in its result; pump_queue passes null, so
  // the message goes out with the effects.
  if (cancels) {
    cancels->emplace_back(row.transfer_id, ErrorCode::SourceChanged);
  } else {
    fx.send_to_peer(row.peer_id, cancel_msg(row.transfer_id, ErrorCode::SourceChanged));
  }
  notice(fx, 4, ErrorCode::SourceChanged, row.transfer_id, row.peer_id);
  s.replaced.erase(row.transfer_id);
  // A file that opens but differs gets a new transfer for the same path; one that cannot be read
  // only gets the cancellation.
  if (readable) {
    auto made = create(s, row.peer_id, row.source_path);
    if (!made) return unexpected(std::move(made).error());
    fx.merge(std::move(made->second));
  }
  return false;
}

// The row is saved as offered before the in-flight entry and the stream offer exist, so a refused
// write leaves neither behind.
EResult<void> offer_one(SenderState& s, OutgoingTransferRow& row, bool resume, Instant now, Effects& fx) {
  if (!row.file_hash) return {};
  if (auto c = crash_check(s, ::vantor::engine::CrashPoint::BeforeOpen); !c) return c;
  row.state = OutgoingState::offered;
  if (!resume) row.acked_offset = 0;
  if (auto r = save(s, row); !r) return r;
  InFlight e;
  e.peer_id = row.peer_id;
  e.offered_at = now;
  e.generation = s.next_generation++;
  // Copied before the entry is moved away; the offer carries the same number, which abandon_stream
  // compares before dropping an entry.
  const std::uint64_t generation = e.generation;
  s.in_flight.insert(row.transfer_id, std::move(e));
  fx.stream_offers.push_back(OfferEntry{row.peer_id, row.file_name, std::nullopt, row.transfer_id, row.file_size,
                                        *row.file_hash, row.chunk_size, resume, generation});
  return {};
}

EResult<void> pump_queue(SenderState& s, const std::string& peer, Instant now, bool reoffer, Effects& fx) {
  auto limits = s.peer_sessions.limits(peer);
  if (!limits) return {};
  const std::uint64_t in_flight = s.in_flight.count_for_peer(peer);
  // Unsigned, so guarded: 4 streams allowed with 5 in flight gives 0, not a huge count.
  std::uint64_t free = limits->max_streams > in_flight ? limits->max_streams - in_flight : 0;
  if (free == 0) return {};

  auto paused = with_db(s, [&](auto& c) { return store::resumable_outgoing_for_peer(c, peer); });
  if (!paused) return unexpected(std::move(paused).error());
  for (auto& row : *paused) {
    if (free == 0) return {};
    // A sender's pause holds even when its write was refused; a receiver's pause yields only to
    // reoffer.
    if (row.sender_paused || s.unrecorded_pauses.count(row.transfer_id) || (row.receiver_paused && !reoffer)) continue;
    if (s.in_flight.contains(row.transfer_id)) continue;
    if (s.browser_engine && !has_browser_name(s, row.source_path)) continue;
    s.replaced.erase(row.transfer_id);
    auto ok = check_source(s, row, fx, nullptr);
    if (!ok) return unexpected(std::move(ok).error());
    if (!*ok) continue;
    if (auto r = offer_one(s, row, true, now, fx); !r) return r;
    --free;
  }

  auto& backoff = s.peer_backoff.of(peer);
  // Back-off holds queued rows only; the interrupted ones above have already been offered.
  if (backoff.retry_at && now < *backoff.retry_at) return {};
  // During back-off one probe may be out at a time: with 3 slots free and no probe, one row is
  // offered; with a probe outstanding, none.
  std::uint64_t quota = backoff.active ? (backoff.probes.empty() ? 1 : 0) : free;
  // Offers carry what the session can hold; the row keeps it, so every later
  // re-offer and the data path use the same chunk size.
  const std::uint64_t chunk64 =
      std::min<std::uint64_t>(limits->max_message_size < 32 ? 0 : limits->max_message_size - 32, MAX_SEND_CHUNK);
  // A message limit of 1032 gives 1000 unless MAX_SEND_CHUNK is smaller; a limit of 20 gives 0
  // instead of wrapping.
  const auto chunk = static_cast<std::uint32_t>(chunk64);
  for (;;) {
    if (std::min(free, quota) == 0) return {};
    // Browser rows without a name are skipped below, so a limited batch could be filled by them
    // and hide rows that can be offered.
    const std::int64_t limit =
        s.browser_engine ? NO_LIMIT : static_cast<std::int64_t>(std::min<std::uint64_t>(std::min(free, quota), NO_LIMIT));
    auto queued = with_db(s, [&](auto& c) { return store::next_queued_outgoing_for_peer(c, peer, limit); });
    if (!queued) return unexpected(std::move(queued).error());
    bool dropped = false;
    for (auto& row : *queued) {
      if (free == 0 || quota == 0) return {};
      if (s.unrecorded_pauses.count(row.transfer_id)) continue;
      if (s.browser_engine && !has_browser_name(s, row.source_path)) continue;
      auto ok = check_source(s, row, fx, nullptr);
      if (!ok) return unexpected(std::move(ok).error());
      if (!*ok) {
        dropped = true;
        continue;
      }
      row.chunk_size = chunk;
      if (auto r = offer_one(s, row, false, now, fx); !r) return r;
      // Recorded outside back-off too; while back-off is active, a remaining entry makes the next
      // quota 0.
      s.peer_backoff.of(peer).probes[row.transfer_id] = s.peer_backoff.of(peer).failures;
      --free;
      --quota;
    }
    // Cancelled rows used no slot, so the queue is read again: 3 slots and 3 rows with one
    // cancelled leaves 1 slot to fill.
    if (!dropped) return {};
  }
}

EResult<Effects> pump_peer_job(SenderState& s, const std::string& peer, Instant now) {
  // Picks up the effects resync_peer left pending; the reset is needed because a moved-from value
  // need not be empty.
  Effects fx = std::move(s.pending);
  s.pending = Effects{};
  if (auto r = pump_queue(s, peer, now, false, fx); !r) return unexpected(std::move(r).error());
  return fx;
}

}  // namespace vantor::transfer::sender
