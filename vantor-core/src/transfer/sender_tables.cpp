/*
 * Keeps three kinds of in-memory record: transfers in flight, each peer's sessions, and each
 * peer's retry delay. A transfer's binding is held twice, in its entry and in the stream-to-id
 * map, so binding, unbinding and removal here update both sides together. A generation passed back
 * with later work is compared with the entry's own, so work begun for a replaced entry does not
 * touch its successor. Retry delays grow in note_failure, fall due through take_due and start over
 * after reset.
 */
#include "transfer/sender_tables.hpp"

#include <algorithm>
#include <cstring>

namespace vantor::transfer::sender {

std::size_t IdHash::operator()(const TransferId& id) const noexcept {
  // Ids are random bytes: their first eight are already a good hash.
  std::uint64_t v = 0;
  // Copying the bytes avoids an unaligned read; byte order changes only the hash value, which
  // matters within this process alone.
  std::memcpy(&v, id.data(), sizeof v);
  return static_cast<std::size_t>(v);
}

InFlight* InFlightTable::find(const TransferId& id) {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

const InFlight* InFlightTable::find(const TransferId& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

void InFlightTable::insert(const TransferId& id, InFlight entry) {
  // emplace would leave an existing entry untouched, so the old one goes first, together with its
  // stream mapping.
  remove(id);
  entries_.emplace(id, std::move(entry));
}

void InFlightTable::remove(const TransferId& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second.stream) {
    auto s = streams_.find(*it->second.stream);
    // The mapping goes only if it still names this transfer; otherwise another transfer's binding
    // would be cut.
    if (s != streams_.end() && s->second == id) streams_.erase(s);
    // Checked before the write, so the map never exceeds 4096 records. Clearing it only makes
    // last_stream answer nullopt for the forgotten transfers.
    if (last_.size() >= 4096) last_.clear();
    last_[id] = *it->second.stream;
  }
  entries_.erase(it);  // closes the source
}

void InFlightTable::set_stream(StreamRef where, const TransferId& id, std::uint64_t generation) {
  if (bound(where, id)) return;
  auto* e = find(id);
  // An answer to an earlier offer carries an older generation and must not bind the entry that
  // replaced it.
  if (!e || e->stream || e->generation != generation) return;
  // A stream already carrying another transfer is not taken over.
  if (streams_.count(where)) return;
  e->stream = where;
  streams_[where] = id;
  orphans_.erase(id);
  last_.erase(id);
}

std::optional<StreamRef> InFlightTable::last_stream(const TransferId& id) const {
  auto it = last_.find(id);
  if (it == last_.end()) return std::nullopt;
  return it->second;
}

// Returns copies, so the caller may remove entries while walking the result.
std::vector<TransferId> InFlightTable::ids() const {
  std::vector<TransferId> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(id);
  return out;
}

void InFlightTable::note_orphan(const TransferId& id, StreamRef where) {
  // Kept only until the transfer is offered again; a bound on what a peer can make us hold.
  if (orphans_.size() >= 4096) orphans_.clear();
  orphans_[id] = where;
}

std::optional<StreamRef> InFlightTable::orphan(const TransferId& id) const {
  auto it = orphans_.find(id);
  if (it == orphans_.end()) return std::nullopt;
  return it->second;
}

bool InFlightTable::bound(StreamRef where, const TransferId& id) const {
  auto it = streams_.find(where);
  return it != streams_.end() && it->second == id;
}

std::optional<TransferId> InFlightTable::at(StreamRef where) const {
  auto it = streams_.find(where);
  if (it == streams_.end()) return std::nullopt;
  return it->second;
}

void InFlightTable::unbind(StreamRef where) {
  auto it = streams_.find(where);
  if (it == streams_.end()) return;
  // The entry is reset only if it points back at this same stream. Its data_started stays set, yet
  // streaming() turns false because the stream is gone. Unlike remove, this records nothing in
  // last_.
  if (auto* e = find(it->second); e && e->stream == where) e->stream.reset();
  streams_.erase(it);
}

std::vector<TransferId> InFlightTable::streaming_ids() const {
  std::vector<TransferId> out;
  for (const auto& [id, e] : entries_)
    if (e.data_started && e.stream && !e.fin_queued) out.push_back(id);
  return out;
}

bool InFlightTable::streaming(const TransferId& id) const {
  const auto* e = find(id);
  return e && e->data_started && e->stream && !e->fin_queued;
}

// False until data_end is known. For an empty file data_end is 0, so this holds as soon as it is
// set, with sent_offset still 0.
bool InFlightTable::all_sent(const TransferId& id, std::uint64_t generation) const {
  const auto* e = find(id);
  return e && e->generation == generation && e->data_end && e->sent_offset >= *e->data_end;
}

void InFlightTable::end_read(const TransferId& id, std::uint64_t generation) {
  // A read that finishes after its entry was replaced must not clear the flag of the new entry's
  // own read.
  if (auto* e = find(id); e && e->generation == generation) e->read_pending = false;
}

std::uint64_t InFlightTable::count_for_peer(const std::string& peer) const {
  return static_cast<std::uint64_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const auto& kv) { return kv.second.peer_id == peer; }));
}

std::vector<TransferId> InFlightTable::offered_older_than(Instant now, std::int64_t max_whole_seconds) const {
  std::vector<TransferId> out;
  for (const auto& [id, e] : entries_) {
    // An offer time later than now would give a negative age, so such entries are skipped.
    if (e.data_started || now < e.offered_at) continue;
    // The cast drops fractions: with a maximum of 30, an age of 30.9 seconds counts as 30 and is
    // not listed, while 31 is.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - e.offered_at).count();
    if (age > max_whole_seconds) out.push_back(id);
  }
  return out;
}

void PeerSessions::register_session(const std::string& peer, std::uint64_t session_id, const PeerLimits& limits) {
  auto& list = peers_[peer];
  // Registering a known session again moves it to the back with its new limits, which makes it the
  // one limits() and current() pick.
  std::erase_if(list, [&](const auto& e) { return e.first == session_id; });
  list.emplace_back(session_id, limits);
}

std::optional<PeerLimits> PeerSessions::limits(const std::string& peer) const {
  auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.empty()) return std::nullopt;
  return it->second.back().second;
}

void PeerSessions::remove(const std::string& peer, std::uint64_t session_id) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  std::erase_if(it->second, [&](const auto& e) { return e.first == session_id; });
  // When sessions remain, the one registered before the removed newest becomes current again.
  if (it->second.empty()) peers_.erase(it);
}

bool PeerSessions::has(const std::string& peer, std::uint64_t session_id) const {
  auto it = peers_.find(peer);
  return it != peers_.end() &&
         std::any_of(it->second.begin(), it->second.end(), [&](const auto& e) { return e.first == session_id; });
}

std::set<std::string> PeerSessions::peers() const {
  std::set<std::string> out;
  for (const auto& [peer, list] : peers_)
    if (!list.empty()) out.insert(peer);
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> PeerSessions::current() const {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& [peer, list] : peers_)
    if (!list.empty()) out.emplace_back(peer, list.back().first);
  // The hash map has no useful order. Each peer appears once, so the session id never decides the
  // sort.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<Instant> BackoffTable::next_retry() const {
  std::optional<Instant> out;
  for (const auto& [peer, b] : peers_)
    if (b.retry_at && (!out || *b.retry_at < *out)) out = b.retry_at;
  return out;
}

PeerBackoff* BackoffTable::find(const std::string& peer) {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second;
}

// Escalating failures, each after the last wait has passed, give delays of 60, 120, 240, 480, 960
// and then 1800 seconds. Without escalation the current delay is used again, or 60 if there is
// none.
void BackoffTable::note_failure(const std::string& peer, Instant now, bool escalate) {
  auto& b = peers_[peer];
  b.active = true;
  // Failures during a running wait count as one: neither the delay nor the failure count moves.
  if (b.retry_at && now < *b.retry_at) return;
  Duration delay = BACKOFF_INITIAL;
  if (escalate) {
    ++b.failures;
    // Comparing with half the maximum first keeps the doubling from overflowing: 960 is above 900,
    // so the result is 1800.
    if (b.delay) delay = *b.delay > BACKOFF_MAX / 2 ? BACKOFF_MAX : std::min(*b.delay * 2, BACKOFF_MAX);
  } else if (b.delay) {
    delay = *b.delay;
  }
  b.delay = delay;
  // If the sum would pass the clock's largest value, the retry is due at once instead of
  // overflowing.
  b.retry_at = now > Instant::max() - delay ? now : now + delay;
}

// The failure count and the probes stay, so a probe still outstanding can be answered yes
// afterwards.
void BackoffTable::reset(const std::string& peer) {
  auto& b = peers_[peer];
  b.delay.reset();
  b.retry_at.reset();
}

ProbeAnswer BackoffTable::take_probe(const std::string& peer, const TransferId& id) {
  auto* b = find(peer);
  if (!b) return ProbeAnswer::none;
  auto it = b->probes.find(id);
  if (it == b->probes.end()) return ProbeAnswer::none;
  // A probe counts only if no escalated failure came since its stored count: stored 3 against
  // failures 3 gives yes, against 4 gives no. It is erased either way, so a second call gives
  // none.
  const bool current = it->second == b->failures;
  b->probes.erase(it);
  return current ? ProbeAnswer::yes : ProbeAnswer::no;
}

void BackoffTable::forget_probe(const std::string& peer, const TransferId& id) {
  if (auto* b = find(peer)) b->probes.erase(id);
}

bool BackoffTable::is_probe(const std::string& peer, const TransferId& id) const {
  auto it = peers_.find(peer);
  return it != peers_.end() && it->second.probes.count(id) > 0;
}

bool BackoffTable::any_due(Instant now) const {
  for (const auto& [peer, b] : peers_)
    if (b.retry_at && *b.retry_at <= now) return true;
  return false;
}

std::vector<std::string> BackoffTable::take_due(Instant now) {
  std::vector<std::string> out;
  for (auto& [peer, b] : peers_) {
    if (b.retry_at && *b.retry_at <= now) {
      // Clearing the time reports each wait once. The delay stays, so the next escalated failure
      // doubles it.
      b.retry_at.reset();
      out.push_back(peer);
    }
  }
  return out;
}

}  // namespace vantor::transfer::sender
