/*
 * Stamps local clipboard items and decides whether a received one replaces the current winner.
 * Both paths advance the same clock in the state and write it to the store before memory changes.
 * A received item passes the size, hash and drift checks first, then moves the clock, and only
 * then meets the policy, duplicate and winner checks.
 */
#include "clipboard/items.hpp"

#include <algorithm>
#include <limits>

#include "crypto/hash.hpp"
#include "crypto/random.hpp"

namespace vantor::clipboard::engine {
namespace {

// A plain addition would wrap the largest value to 0 and send the clock backwards.
std::uint64_t plus_one_saturating(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

}  // namespace

Hash32 text_hash(std::string_view text) { return crypto::blake3(as_bytes(text)); }

// With now_ms 1000 the physical part is 65536000. If last_hlc is already 65536000, the result is
// 65536001, so two stamps in one millisecond still differ. A negative time counts as 0.
std::uint64_t next_local_hlc(std::uint64_t last_hlc, std::int64_t now_ms) {
  const std::uint64_t ms = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0)),
                                                   HLC_PHYSICAL_MAX);
  const std::uint64_t physical = ms << 16;
  return std::min(std::max(physical, plus_one_saturating(last_hlc)), HLC_MAX);
}

std::uint64_t merged_hlc(std::uint64_t last_hlc, std::uint64_t received) {
  return std::min(plus_one_saturating(std::max(last_hlc, received)), HLC_MAX);
}

Result<ClipboardItem, state::StateError> prepare_local_item(ClipboardState& state, std::string_view text) {
  // The id first: a failing random source then leaves even the clock untouched.
  ItemId id{};
  if (!crypto::fill_random(id)) return unexpected(state::StateError(state::StateErrc::RandomFailure));
  const std::uint64_t next = next_local_hlc(state.last_hlc, state.clock->now_unix_ms());
  if (auto w = state.hlc_store->write_hlc(next); !w) return unexpected(std::move(w).error());
  state.last_hlc = next;
  state.winner = Winner{next, state.own_peer_id};
  ClipboardItem item;
  item.id = id;
  item.clock = next;
  item.hash = text_hash(text);
  item.text = std::string(text);
  return item;
}

Result<ClipboardApplyOutcome, state::StateError> apply_remote_item(ClipboardState& state, std::string_view origin,
                                                                   std::uint64_t size_limit, bool sync_enabled,
                                                                   const ClipboardItem& item) {
  using O = ClipboardApplyOutcome;
  if (item.text.size() > size_limit) return O::TooLarge;
  const Hash32 hash = text_hash(item.text);
  if (!ct_equal(hash, item.hash)) return O::HashMismatch;
  // Raised to 0 so that the unsigned cast below cannot turn a negative time into a huge one. At
  // 1000000 ms, stamps up to 1900000 ms pass.
  const auto now = std::max<std::int64_t>(state.clock->now_unix_ms(), 0);
  if ((item.clock >> 16) > static_cast<std::uint64_t>(now) + CLIPBOARD_FUTURE_SKEW_MS) return O::Drift;

  // Merged even if the item is later refused as Policy, Duplicate or Stale, so later local stamps
  // sort after it. Last 10 and received 20 give 21.
  const std::uint64_t merged = merged_hlc(state.last_hlc, item.clock);
  if (auto w = state.hlc_store->write_hlc(merged); !w) return unexpected(std::move(w).error());
  state.last_hlc = merged;

  if (!sync_enabled) {
    seen_insert(state, item.id);  // remembered, so the same id is a duplicate later
    return O::Policy;
  }
  // Loaded before the id is recorded: after a store error here the same item can be tried again
  // without counting as a duplicate.
  auto flags = state.peer_flags->load_peer_flags(origin);
  if (!flags) return unexpected(std::move(flags).error());
  const bool dup = seen_insert(state, item.id);
  if (!flags->clip_receive) return O::Policy;
  if (dup) return O::Duplicate;

  Winner candidate{item.clock, std::string(origin)};
  // The candidate must be strictly newer, so an equal (hlc, origin) pair is stale.
  if (state.winner && !(candidate > *state.winner)) return O::Stale;
  state.winner = std::move(candidate);
  state.last_received = ReceivedItem(item.text, std::string(origin), state.clock->now_unix_ms(), item.id);
  return O::Applied;
}

}  // namespace vantor::clipboard::engine
