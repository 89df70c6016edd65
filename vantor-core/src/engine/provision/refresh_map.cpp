/*
 * Decides when a relay's token may be renewed or replaced, and keeps the record behind that
 * decision. A pass calls claim, which picks a mode through decide and marks the entry running; the
 * attempt then reports back through methods that check its generation, and finish_running frees
 * the entry. wake_deadline is asked after that, since it reads the times the attempt left behind.
 * It must agree with decide on which times block an attempt, or a wake-up would find nothing due.
 * Methods taking a url normalise it themselves; those taking a key expect it normalised.
 */
#include "engine/provision/refresh_map.hpp"

#include <algorithm>
#include <limits>

#include "crypto/random.hpp"
#include "relay_client/url.hpp"

namespace vantor::engine::provision {
namespace {

using std::chrono::milliseconds;
constexpr auto TEN_YEARS = seconds(315360000);

// Tests before adding, because from_seconds can return the largest duration and signed overflow is
// undefined. Only a positive b is guarded.
Clock::duration sat_add(Clock::duration a, Clock::duration b) {
  if (b > Clock::duration::zero() && a > Clock::duration::max() - b) return Clock::duration::max();
  return a + b;
}

// Compares in whole seconds first: converting a huge hint to the clock's finer ticks would
// overflow.
Clock::duration from_seconds(std::uint64_t s) {
  constexpr auto max_s = std::chrono::duration_cast<seconds>(Clock::duration::max()).count();
  if (s > static_cast<std::uint64_t>(max_s)) return Clock::duration::max();
  return seconds(static_cast<seconds::rep>(s));
}

std::uint64_t whole_ms(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t system_random() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<std::uint8_t*>(&v);
  // A failed source leaves no jitter and the shortest wait: never a crash.
  if (!crypto::fill_random(std::span<std::uint8_t>(p, sizeof v))) return 0;
  return v;
}

// Uniform over 0..=span (the largest value when span + 1 overflows).
std::uint64_t below_or_equal(std::uint64_t r, std::uint64_t span) {
  // With the largest span, span + 1 would wrap to 0 and the modulo would be undefined. Otherwise a
  // span of 600000 gives r % 600001, so both 0 and 600000 can occur.
  const auto m = span == std::numeric_limits<std::uint64_t>::max() ? span : span + 1;
  return r % m;
}

}  // namespace

// Measures the room left before the clock's end first, so an overflowing sum is never computed.
Clock::time_point deadline_after(Clock::time_point base, Clock::duration delay) {
  const auto room = Clock::time_point::max() - base;
  if (delay <= room) return base + delay;
  if (TEN_YEARS <= room) return base + TEN_YEARS;
  return base;
}

// A missing time counts as due. A reissue ignores renew_at, since the renewal that was refused has
// just moved it 900 s ahead; a renewal needs trouble or expiry and both times reached. With
// renew_at at now + 900 s and no retry_at, trouble alone starts nothing, while reissue starts an
// issue at once.
std::optional<RenewalMode> decide(const RefreshEntry& e, Clock::time_point now, bool trouble, bool expired) {
  if (e.running) return std::nullopt;
  const bool retry_due = !e.retry_at || now >= *e.retry_at;
  const bool renewal_due = !e.renew_at || now >= *e.renew_at;
  if (e.reissue) return retry_due ? std::optional(RenewalMode::issue) : std::nullopt;
  if ((trouble || expired) && retry_due && renewal_due) return RenewalMode::renew;
  return std::nullopt;
}

RefreshMap::RefreshMap(RandomSource random) : random_(random ? std::move(random) : RandomSource(system_random)) {}

std::uint64_t RefreshMap::random_u64() { return random_(); }

// Runs f under the entries lock, with null when the entry is missing or of another generation. f
// must therefore not call anything that locks the entries again. The return type is deduced from
// this body, so the definition has to stay above its callers.
template <class F>
auto RefreshMap::with_current(std::string_view key, std::uint64_t generation, F f) {
  auto held = entries_.lock_ignoring_poison();
  auto it = held->find(std::string(key));
  const bool current = it != held->end() && it->second.generation == generation;
  return f(current ? &it->second : nullptr);
}

std::uint64_t RefreshMap::next_generation() {
  auto held = generation_.lock_ignoring_poison();
  // Stays at the largest value instead of wrapping, so small old generations do not come round
  // again.
  if (*held != std::numeric_limits<std::uint64_t>::max()) ++*held;
  return *held;
}

bool RefreshMap::first_sight(std::string_view key) {
  auto held = seen_.lock_ignoring_poison();
  return held->emplace(key).second;
}

// The answer can be outdated once the lock is released; the later updates therefore check the
// generation again themselves.
bool RefreshMap::is_current(std::string_view key, std::uint64_t generation) {
  return with_current(key, generation, [](RefreshEntry* e) { return e != nullptr; });
}

void RefreshMap::set_deadline(std::string_view key, std::uint64_t generation, Clock::time_point base,
                              Clock::duration delay) {
  with_current(key, generation, [&](RefreshEntry* e) {
    if (e) e->renew_at = deadline_after(base, delay);
    return 0;
  });
}

void RefreshMap::set_deadline_from(std::string_view key, std::uint64_t generation, const Clock::time_point& base,
                                   const Clock::duration& delay) {
  set_deadline(key, generation, base, delay);
}

// reissue outlives a failed attempt, so later passes keep issuing until reset,
// clear_when_connected or a new token clears it.
void RefreshMap::mark_refused(std::string_view key, std::uint64_t generation) {
  with_current(key, generation, [](RefreshEntry* e) {
    if (e) {
      e->reissue = true;
      e->state = ProvisionState::renewing;
    }
    return 0;
  });
}

void RefreshMap::mark_renewing(std::string_view key, std::uint64_t generation) {
  with_current(key, generation, [](RefreshEntry* e) {
    if (e) e->state = ProvisionState::renewing;
    return 0;
  });
}

// Changes only the visible state; retry_at, failures and reissue stay as they are. The result lets
// the caller publish only on a change.
bool RefreshMap::take_state(std::string_view key, std::uint64_t generation, bool connected) {
  if (!connected) return false;
  return with_current(key, generation, [](RefreshEntry* e) {
    if (!e) return false;
    const bool was = e->state != ProvisionState::ok;
    e->state = ProvisionState::ok;
    return was;
  });
}

// Called from inside a running attempt, so running stays set for finish_running. renew_at stays
// too, which keeps the spacing between renewals.
bool RefreshMap::reset(std::string_view key, std::uint64_t generation) {
  return with_current(key, generation, [](RefreshEntry* e) {
    if (!e) return false;
    e->retry_at.reset();
    e->failures = 0;
    e->reissue = false;
    e->state = ProvisionState::ok;
    return true;
  });
}

void RefreshMap::schedule_retry(std::string_view key, std::uint64_t generation, const RetryOutcome& outcome,
                                Clock::time_point now) {
  const auto t = timing_;
  // Drawn on every call, before the entries are locked.
  const auto jitter = milliseconds(below_or_equal(random_u64(), whole_ms(t.hint_jitter_max)));
  const auto hint = from_seconds(outcome.hint_s);
  with_current(key, generation, [&](RefreshEntry* e) {
    if (!e) return 0;
    Clock::duration delay{};
    switch (outcome.kind) {
      case RetryKind::failure: {
        auto n = e->failures;
        // A 404 skips the short waits: the first one waits 21600 s and leaves failures at 3, so
        // the next waits 86400 s. Other failures step through 900, 3600, 21600 and 86400 s, then
        // stay at the last.
        if (outcome.not_found && n < 2) n = 2;
        delay = t.failure_backoff[std::min<std::uint64_t>(n, 3)];
        e->failures = std::min<std::uint64_t>(n + 1, 3);
        e->state = ProvisionState::failed;
        break;
      }
      case RetryKind::rate_limited:
        // A hint of 600 s with 100 s of jitter gives 700 s, raised to the 900 s minimum.
        delay = std::min(std::max(sat_add(hint, jitter), t.rate_limit_min), t.hint_max);
        e->state = ProvisionState::rate_limited;
        break;
      case RetryKind::busy:
        delay = std::min(sat_add(hint, jitter), t.busy_max);
        e->state = ProvisionState::busy;
        break;
      case RetryKind::issuance_off:
        delay = t.issuance_off_wait;
        e->state = ProvisionState::issuance_off;
        break;
    }
    // The relay's hint, up to hint_max, wins over a shorter wait chosen above. A busy hint of
    // 30000 s is first cut to 21600 s and then raised to 30000 s here.
    delay = std::max(delay, std::min(hint, t.hint_max));
    e->retry_at = deadline_after(now, delay);
    return 0;
  });
}

bool RefreshMap::clear_when_connected(std::string_view url) {
  const auto key = relay_client::normalize_relay_url(url);
  auto held = entries_.lock_ignoring_poison();
  auto it = held->find(key);
  if (it == held->end()) return false;
  auto& e = it->second;
  // A running attempt settles its own outcome, so its entry is left alone. An entry with nothing
  // to clear also gives false, which spares the caller a needless publish.
  if (e.running || (e.state == ProvisionState::ok && !e.reissue && e.failures == 0)) return false;
  e.retry_at.reset();
  e.failures = 0;
  e.reissue = false;
  e.state = ProvisionState::ok;
  return true;
}

ProvisionState RefreshMap::state_of(std::string_view url) {
  const auto key = relay_client::normalize_relay_url(url);
  auto held = entries_.lock_ignoring_poison();
  auto it = held->find(key);
  return it == held->end() ? ProvisionState::ok : it->second.state;
}

// The two locks are taken one after the other, not nested. An attempt still running finds no entry
// of its generation, so its later updates do nothing. Clearing the seen mark lets a stored expiry
// count again if the relay returns.
void RefreshMap::forget(std::string_view url) {
  const auto key = relay_client::normalize_relay_url(url);
  entries_.lock_ignoring_poison()->erase(key);
  auto seen = seen_.lock_ignoring_poison();
  if (auto it = seen->find(key); it != seen->end()) seen->erase(it);
}

void RefreshMap::prune(const std::set<std::string, std::less<>>& keep) {
  auto held = entries_.lock_ignoring_poison();
  // Dropping a running entry would let claim create a new one and start a second attempt beside
  // the first.
  std::erase_if(*held, [&](const auto& kv) { return !kv.second.running && keep.find(kv.first) == keep.end(); });
}

// Deciding and setting running under one lock keeps two passes from claiming the same relay. A new
// entry has no times, so trouble makes it due at once.
std::optional<std::pair<std::uint64_t, RenewalMode>> RefreshMap::claim(std::string_view key, Clock::time_point now,
                                                                      bool trouble, bool expired) {
  auto held = entries_.lock_ignoring_poison();
  auto it = held->find(std::string(key));
  if (it == held->end()) {
    RefreshEntry fresh;
    fresh.key = std::string(key);
    fresh.generation = next_generation();  // entries, then the generation counter
    it = held->emplace(fresh.key, std::move(fresh)).first;
  }
  auto mode = decide(it->second, now, trouble, expired);
  if (!mode) return std::nullopt;
  it->second.running = true;
  return std::pair{it->second.generation, *mode};
}

// After restart_after_new_token the old generation no longer matches, so a superseded attempt
// cannot clear the flag of a newer one.
void RefreshMap::finish_running(std::string_view key, std::uint64_t generation) {
  with_current(key, generation, [](RefreshEntry* e) {
    if (e) e->running = false;
    return 0;
  });
}

void RefreshMap::restart_after_new_token(std::string_view key) {
  std::optional<Clock::time_point> renew_at;
  {
    auto held = entries_.lock_ignoring_poison();
    if (auto it = held->find(std::string(key)); it != held->end()) renew_at = it->second.renew_at;
  }
  const auto g = next_generation();
  auto held = entries_.lock_ignoring_poison();
  auto& e = (*held)[std::string(key)];
  // The values follow the field order of RefreshEntry. The new generation cuts off the old
  // attempt, whose finish_running will be ignored, so running must be cleared here.
  e = RefreshEntry{std::string(key), std::nullopt, renew_at, 0, g, false, false, ProvisionState::ok};
}

// Mirrors decide: a reissue waits for retry_at alone, a renewal for the later of both times. With
// retry_at 3600 s and renew_at 900 s ahead, the wake-up comes after 3600 s.
std::optional<Clock::time_point> RefreshMap::wake_deadline(std::string_view key, std::uint64_t generation) {
  return with_current(key, generation, [](RefreshEntry* e) -> std::optional<Clock::time_point> {
    if (!e) return std::nullopt;
    if (e->reissue) return e->retry_at;
    if (!e->retry_at) return e->renew_at;
    if (!e->renew_at) return e->retry_at;
    return std::max(*e->retry_at, *e->renew_at);
  });
}

Clock::duration RefreshMap::refusal_wait() {
  // Taking the smaller bound keeps the span from going negative if the settings are reversed. With
  // the defaults the span is 60000 ms, so a random 61000 gives 61000 % 60001 = 999 ms.
  const auto lo = std::min(timing_.refusal_wait_min, timing_.refusal_wait_max);
  const auto span = whole_ms(timing_.refusal_wait_max - lo);
  return lo + milliseconds(below_or_equal(random_u64(), span));
}

std::optional<RefreshEntry> RefreshMap::entry(std::string_view key) {
  auto held = entries_.lock_ignoring_poison();
  auto it = held->find(std::string(key));
  if (it == held->end()) return std::nullopt;
  return it->second;
}

}  // namespace vantor::engine::provision
