/*
 * Drives a join's attempts from one loop: each pass asks RaceState for a step, then spawns an
 * attempt or waits on the inbox until a start falls due or an attempt reports. Attempts post their
 * ends there under their id, so the loop alone touches the attempt map and the race state. The
 * winner slot is shared with the attempts; once it holds an id, nothing new starts and the rest
 * are aborted.
 */
#include "pairing/race.hpp"

#include <map>

#include <boost/asio/this_coro.hpp>

#include "rt/channel.hpp"
#include "rt/task.hpp"

namespace vantor::pairing::race {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

struct Ended {
  std::uint64_t id = 0;
  AttemptKind kind = AttemptKind::Direct;
  AttemptResult result;
};

// The shared pointer keeps the inbox alive for an attempt still unwinding after run() has
// returned.
awaitable<void> attempt_task(awaitable<AttemptResult> body, std::uint64_t id, AttemptKind kind,
                             std::shared_ptr<rt::Inbox<Ended>> out) {
  auto r = co_await std::move(body);
  Ended e{id, kind, std::move(r)};
  (void)out->try_send(std::move(e));  // an unbounded inbox refuses only once the race has ended
}

}  // namespace

std::optional<std::uint64_t> winner_of(Winner& w) {
  auto held = w.mutex.lock_ignoring_poison();
  return w.winner;
}

// A failed exchange reloads cur, so the bound is tested again on each pass. With 2 held and two
// callers at once, one makes it 3 and the other then reads 3 and is refused.
bool HandshakeSlots::try_acquire() {
  auto cur = n_.load();
  do {
    if (cur >= MAX_DIRECT_HANDSHAKES) return false;
  } while (!n_.compare_exchange_weak(cur, cur + 1));
  return true;
}

// A release at zero is ignored: the unsigned count would wrap to a huge value and block every
// later direct start.
void HandshakeSlots::release() {
  auto cur = n_.load();
  do {
    if (cur == 0) return;
  } while (!n_.compare_exchange_weak(cur, cur - 1));
}

RaceState::RaceState(std::vector<SocketAddr> candidates, bool relay, Time now) : next_direct_at_(now), relay_pending_(relay) {
  for (std::size_t i = 0; i < candidates.size(); ++i) pending_.emplace_back(i, candidates[i]);
}

// Gives one step per call, so the caller asks again after each start. With three addresses at time
// 0 and no ends, direct attempts start at 0, 250 and 500 ms and the relay at 1500 ms.
RaceState::Step RaceState::next(Time now, std::uint64_t slots_held) {
  Step s;
  auto take_id = [&] {
    const auto id = next_id_;
    if (next_id_ != UINT64_MAX) ++next_id_;
    return id;
  };
  if (!pending_.empty() && now >= next_direct_at_ && slots_held < MAX_DIRECT_HANDSHAKES) {
    s.kind = Step::Kind::StartDirect;
    s.index = pending_.front().first;
    s.address = pending_.front().second;
    pending_.pop_front();
    s.id = take_id();
    ++running_direct_;
    ++running_;
    next_direct_at_ = now + JOIN_RACE_STAGGER;
    if (!first_direct_at_) first_direct_at_ = now;
    return s;
  }
  std::optional<Time> relay_due;
  if (first_direct_at_) relay_due = *first_direct_at_ + JOIN_RACE_RELAY_DELAY;
  // The relay skips its delay once no direct attempt is waiting or running: at once without
  // candidates, or at 400 ms when the sole address goes unanswered then.
  if (relay_pending_ && ((relay_due && now >= *relay_due) || (pending_.empty() && running_direct_ == 0))) {
    relay_pending_ = false;
    s.kind = Step::Kind::StartRelay;
    s.id = take_id();
    ++running_;
    return s;
  }
  if (!relay_pending_ && running_ == 0 && pending_.empty()) {
    s.kind = Step::Kind::NoAnswer;
    return s;
  }
  s.kind = Step::Kind::Wait;
  // A direct start held back by full slots sets no wake time, since the clock alone cannot free a
  // slot.
  if (!pending_.empty() && now < next_direct_at_) s.wake = next_direct_at_;
  if (relay_pending_ && relay_due && now < *relay_due) s.wake = s.wake ? std::min(*s.wake, *relay_due) : *relay_due;
  return s;
}

// Brings the next address forward: after a start at 0 that goes unanswered at 100 ms, it may start
// at 100 instead of 250. The total in running_ is counted down separately by attempt_ended().
void RaceState::unanswered(AttemptKind kind, std::optional<RelayClass> c, Time now) {
  if (kind == AttemptKind::Direct && running_direct_ > 0) --running_direct_;
  if (c) last_relay_class_ = c;
  next_direct_at_ = now;
}

awaitable<RaceResult> run(std::vector<SocketAddr> candidates, bool relay, DirectFactory direct,
                          RelayFactory relay_attempt) {
  auto ex = co_await asio::this_coro::executor;
  auto ended = rt::Inbox<Ended>::unbounded(ex);
  auto slots = std::make_shared<HandshakeSlots>();
  auto winner = std::make_shared<Winner>();
  std::map<std::uint64_t, rt::TaskHandle> attempts;
  RaceState state(std::move(candidates), relay, rt::Clock::now());
  // Declared after the map, so it is destroyed first and aborts what is left on every way out,
  // exceptions included.
  struct AbortAll {
    std::map<std::uint64_t, rt::TaskHandle>& a;
    ~AbortAll() { for (auto& [id, t] : a) t.abort(); }
  } abort_all{attempts};

  auto finish = [](AttemptResult& r) {
    RaceResult out;
    if (r.kind == AttemptResult::Kind::Joined) out.joined = std::move(r.joined);
    else out.error = std::move(r.error);
    return out;
  };

  for (;;) {
    const auto now = rt::Clock::now();
    const auto won = winner_of(*winner);
    std::optional<rt::Clock::time_point> wake;
    if (won) {
      // Nothing new starts; the others are dropped.
      for (auto it = attempts.begin(); it != attempts.end();) {
        if (it->first != *won) {
          it->second.abort();
          it = attempts.erase(it);
        } else {
          ++it;
        }
      }
    } else {
      auto step = state.next(now, slots->held());
      if (step.kind == RaceState::Step::Kind::StartDirect) {
        auto body = direct(step.address, step.index, step.id, slots, winner);
        attempts[step.id] = rt::spawn(ex, attempt_task(std::move(body), step.id, AttemptKind::Direct, ended), "pairing direct attempt");
        continue;
      }
      if (step.kind == RaceState::Step::Kind::StartRelay) {
        auto body = relay_attempt(step.id, winner);
        attempts[step.id] = rt::spawn(ex, attempt_task(std::move(body), step.id, AttemptKind::Relay, ended), "pairing relay attempt");
        continue;
      }
      if (step.kind == RaceState::Step::Kind::NoAnswer) {
        RaceResult out;
        out.error = PairingError(PairingError::Kind::NoAuthenticatedAnswer);
        out.relay_class = state.last_relay_class();
        co_return out;
      }
      wake = step.wake;
    }
    auto got = co_await rt::receive_until(*ended, wake.value_or(rt::Clock::time_point::max()));
    if (!got) co_return RaceResult{std::nullopt, PairingError(PairingError::Kind::Interrupted), std::nullopt};
    if (!*got) continue;  // a start fell due, or the wait was cancelled
    auto e = std::move(**got);
    // An aborted attempt may have posted its end already; with its id gone from the map, that
    // result cannot decide the race.
    if (attempts.erase(e.id) == 0) continue;  // dropped already
    state.attempt_ended();
    const auto w = winner_of(*winner);
    if (e.result.kind == AttemptResult::Kind::Unanswered) {
      // A winner that ends without a result cannot be replaced, because the filled slot refuses
      // every later claim.
      if (w && *w == e.id) co_return RaceResult{std::nullopt, PairingError(PairingError::Kind::Interrupted), std::nullopt};
      state.unanswered(e.kind, e.result.relay_class, rt::Clock::now());
      continue;
    }
    co_return finish(e.result);
  }
}

}  // namespace vantor::pairing::race
