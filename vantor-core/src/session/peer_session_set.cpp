/*
 * Decides which of one peer's sessions should end and which one is current. resolve only marks
 * slots done and returns the ids with their codes; the caller has to close the sessions, and a
 * slot stays in the list until remove. Time comes in as an argument, and next_deadline tells when
 * resolve may next have something to decide.
 */
#include "session/peer_session_set.hpp"

#include <algorithm>
#include <tuple>

namespace vantor::session::hub {
namespace {

constexpr auto WINDOW = std::chrono::seconds(15);
constexpr std::uint16_t E_TIMEOUT = 7;
constexpr std::uint16_t E_DUPLICATE_SESSION = 8;

// Works in either order of the two times; exactly 15 seconds apart still counts as inside.
bool within_window(Instant a, Instant b) { return (a > b ? a - b : b - a) <= WINDOW; }

}  // namespace

// For two different ids exactly one of the devices gets true, so they never both decide a double
// dial.
bool tie_break_for(std::string_view own_id, std::string_view peer_id) {
  // char_traits<char> compares as unsigned bytes, then the shorter first.
  return own_id < peer_id;
}

SessionSlot* PeerSessionSet::find(std::uint64_t id) {
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](const SessionSlot& s) { return s.session_id == id; });
  return it == slots_.end() ? nullptr : &*it;
}

void PeerSessionSet::remove(std::uint64_t id) {
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](const SessionSlot& s) { return s.session_id == id; });
  if (it != slots_.end()) slots_.erase(it);
}

void PeerSessionSet::touch(std::uint64_t id, Instant now) {
  if (auto* s = find(id)) s->last_activity = now;
}

std::size_t PeerSessionSet::live_count() const {
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const SessionSlot& s) { return s.live(); }));
}

void PeerSessionSet::close(std::uint64_t id, std::uint16_t code, std::vector<Closing>& out) {
  auto* s = find(id);
  // The done mark keeps a session from being listed twice when several passes of resolve pick it.
  if (s == nullptr || s->done) return;
  s->done = true;
  out.push_back({id, code});
}

std::vector<Closing> PeerSessionSet::resolve(Instant now) {
  std::vector<Closing> out;

  // Incoming duplicates: only the newest incoming session survives.
  std::vector<SessionSlot> inbound;
  for (const auto& s : slots_)
    if (s.live() && s.outbound == 0) inbound.push_back(s);
  if (inbound.size() >= 2) {
    // Sorts a copy, since current relies on the order of slots_ when keys are equal.
    std::sort(inbound.begin(), inbound.end(), [](const SessionSlot& a, const SessionSlot& b) {
      return std::tie(a.attached, a.session_id) < std::tie(b.attached, b.session_id);
    });
    for (std::size_t i = 0; i + 1 < inbound.size(); ++i) close(inbound[i].session_id, E_DUPLICATE_SESSION, out);
  }

  // Dialed from both sides: only the device with the tie-break decides.
  if (tie_break_) {
    std::vector<std::uint64_t> outs, ins;
    for (const auto& s : slots_) {
      if (!s.live()) continue;
      (s.outbound ? outs : ins).push_back(s.session_id);
    }
    for (auto rid : outs) {
      for (auto sid : ins) {
        const SessionSlot* r = find(rid);
        const SessionSlot* s = find(sid);
        if (!r || !s || !r->live() || !s->live()) continue;
        // Example with the outbound session attached at 0 s. Inbound at 20 s: too far apart, the
        // older outbound closes. Inbound at 10 s: outbound activity at 12 s closes the inbound,
        // while silence until 25 s closes the outbound. Before either happens both stay open.
        if (!within_window(r->attached, s->attached)) {
          close(r->attached < s->attached ? rid : sid, E_DUPLICATE_SESSION, out);
        } else if (r->last_activity > s->attached) {
          close(sid, E_DUPLICATE_SESSION, out);
        } else if (now >= s->attached + WINDOW) {
          close(rid, E_DUPLICATE_SESSION, out);
        }
      }
    }
  }

  // Quiet sessions, while another one is still live.
  std::vector<SessionSlot> quiet;
  for (const auto& s : slots_)
    if (s.live() && now >= s.last_activity + WINDOW) quiet.push_back(s);
  std::sort(quiet.begin(), quiet.end(), [](const SessionSlot& a, const SessionSlot& b) {
    return std::tie(a.last_activity, a.session_id) < std::tie(b.last_activity, b.session_id);
  });
  // The count is taken anew before each close, so the longest silent go first and the last live
  // session is spared however quiet it is.
  for (const auto& q : quiet)
    if (live_count() >= 2) close(q.session_id, E_TIMEOUT, out);

  return out;
}

std::optional<std::uint64_t> PeerSessionSet::current() const {
  auto key_less = [](const SessionSlot& a, const SessionSlot& b) {
    return std::tie(a.attached, a.session_id) < std::tie(b.attached, b.session_id);
  };
  // Greatest key; among equal keys the later slot in the list.
  const SessionSlot* newest = nullptr;
  for (const auto& s : slots_)
    if (s.live() && (!newest || !key_less(s, *newest))) newest = &s;
  if (!newest) return std::nullopt;
  const SessionSlot* best = nullptr;
  // The tie-break holder prefers its outbound session and the other device its inbound one, so
  // both ends settle on the same connection. With the tie-break, outbound at 100 s beats inbound
  // at 110 s; outbound at 90 s is outside the window, and the newest wins.
  const std::uint8_t preferred = tie_break_ ? 1 : 0;
  for (const auto& s : slots_) {
    if (!s.live() || s.outbound != preferred || !within_window(s.attached, newest->attached)) continue;
    if (!best || !key_less(s, *best)) best = &s;
  }
  return (best ? best : newest)->session_id;
}

std::optional<Instant> PeerSessionSet::next_deadline() const {
  if (live_count() < 2) return std::nullopt;
  std::optional<Instant> earliest;
  auto consider = [&](Instant t) {
    if (!earliest || t < *earliest) earliest = t;
  };
  for (const auto& s : slots_) {
    if (!s.live()) continue;
    consider(s.last_activity + WINDOW);
    // Matches the moment when resolve gives up on a silent outbound session. The result may
    // already lie in the past.
    if (tie_break_ && s.outbound == 0) consider(s.attached + WINDOW);
  }
  return earliest;
}

}  // namespace vantor::session::hub
