/*
 * Builds the clipboard engine's starting state and connects it to state.db. new_state reads the
 * stored clock once, clamps it and moves the store handles into the state, through which later
 * operations persist the clock and look up peers. DbClipboardStore answers both interfaces from
 * the same connection and passes store errors back as results.
 */
#include "clipboard/engine_state.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "settings/settings_store.hpp"

namespace vantor::clipboard::engine {

std::strong_ordering operator<=>(const Winner& a, const Winner& b) {
  if (auto c = a.hlc <=> b.hlc; c != 0) return c;
  // char_traits<char> compares as unsigned char: bytewise, a proper prefix first.
  const int c = a.origin.compare(b.origin);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// A stored 2^63 becomes 2^63 - 1, while 5 stays 5, so the state starts within the range it has to
// keep.
std::uint64_t clamp_hlc(std::uint64_t stored) {
  return std::min<std::uint64_t>(stored, std::numeric_limits<std::int64_t>::max());
}

Result<std::uint64_t, state::StateError> DbClipboardStore::read_hlc() { return clipboard::store::read_hlc(db_); }

Result<void, state::StateError> DbClipboardStore::write_hlc(std::uint64_t hlc) {
  return clipboard::store::write_hlc(db_, hlc);
}

// The lock is held until both columns are read, because the cached statement belongs to the locked
// connection. A revoked peer's row is filtered out by the query, so it ends like an unknown one:
// no row, both flags false.
Result<PeerFlags, state::StateError> DbClipboardStore::load_peer_flags(std::string_view peer_id) {
  auto held = db_.lock();
  if (!held) return unexpected(std::move(held).error());
  auto st = (*held)->connection.cached(
      "SELECT clip_send, clip_receive FROM peers WHERE peer_id = ?1 AND status != 'revoked'");
  if (!st) return unexpected(std::move(st).error());
  if (auto b = st->bind(1, std::string(peer_id)); !b) return unexpected(std::move(b).error());
  auto row = st->step();
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return PeerFlags{};
  auto send = st->column_int64(0);
  if (!send) return unexpected(std::move(send).error());
  auto receive = st->column_int64(1);
  if (!receive) return unexpected(std::move(receive).error());
  return PeerFlags{*send != 0, *receive != 0};
}

Result<ClipboardState, state::StateError> new_state(std::string own_peer_id, std::shared_ptr<HlcStore> hlc_store,
                                                    std::shared_ptr<PeerFlagSource> peer_flags,
                                                    std::shared_ptr<const clock::Clock> clock,
                                                    std::size_t seen_capacity) {
  auto hlc = hlc_store->read_hlc();
  if (!hlc) return unexpected(std::move(hlc).error());
  // The values are matched to the fields by position, so this list must follow the declaration
  // order of ClipboardState.
  ClipboardState s{std::move(own_peer_id), SeenIds(seen_capacity), std::nullopt, std::nullopt,
                   std::move(hlc_store), std::move(peer_flags), std::move(clock), clamp_hlc(*hlc), std::nullopt};
  return s;
}

bool seen_insert(ClipboardState& state, const ItemId& id) { return state.seen.record_seen(id); }

}  // namespace vantor::clipboard::engine
