#pragma once
// The sender half of the transfer store: what the sending side keeps between jobs.
// Only code holding the sender half's transfer mutex reads or changes it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "protocol/session_msg.hpp"
#include "store/state_db.hpp"
#include "transfer/effects.hpp"
#include "transfer/fs.hpp"
#include "transfer/hooks.hpp"
#include "transfer/redrive_probe.hpp"
#include "transfer/touched.hpp"
#include "transfer/sender_tables.hpp"

namespace vantor::transfer::sender {

// Sources up to this size are hashed by `create` itself, under the sender half.
constexpr std::uint64_t INLINE_HASH_LIMIT = 262144;

struct SenderState {
  SenderState(::vantor::store::StateDb db_, engine::ClockPtr clock_, engine::CrashHookPtr crash_,
              fs::FileHookPtr file_hook_)
      : db(std::move(db_)), clock(std::move(clock_)), crash(std::move(crash_)), file_hook(std::move(file_hook_)) {}

  // Effects left for later; taken whole by take_pending_effects and pump_peer_job.
  engine::Effects pending;
  std::optional<std::string> staging_dir;
  ::vantor::store::StateDb db;
  engine::ClockPtr clock;
  engine::CrashHookPtr crash;
  fs::FileHookPtr file_hook;
  engine::ReceiverHostHook extra_hook;
  engine::ReceiverHostHook observer;
  // Shared by both halves and the reconcile pass; see transfer/touched.hpp.
  std::shared_ptr<engine::TouchedRows> touched = std::make_shared<engine::TouchedRows>();
  bool browser_engine = false;
  std::optional<std::uint64_t> inline_hash_limit = INLINE_HASH_LIMIT;  // none: always the hash job
  // The source `create` hashed itself, still open while that create offers it: the check
  // before the offer reads the file the digest came from instead of opening the path a
  // second time. Set and cleared by that create alone.
  struct HashedNow {
    engine::Id16 transfer_id{};
    std::unique_ptr<fs::HookFile> file;
  };
  std::optional<HashedNow> hashed_now;
  // In memory only; a restart rebuilds what it needs from the rows.
  PeerSessions peer_sessions;
  InFlightTable in_flight;
  BackoffTable peer_backoff;
  std::unordered_set<engine::Id16, IdHash> replaced;  // replacements, never replaced again
  std::uint64_t next_generation = 0;
  // Transfers the person paused whose record state.db refused: the stream was ended and
  // the receiver told all the same, and the row is held as paused by the person when it
  // is next written (the settling pass, the re-drive pass).
  std::unordered_set<engine::Id16, IdHash> unrecorded_pauses;
  // The receiver's word that a file is in place, its record refused: taken again by the
  // next pass that writes (settling, re-drive), since nothing else repeats it.
  std::unordered_set<engine::Id16, IdHash> unrecorded_fins;
  // The receiver's last PAUSE, RESUME or ending TRANSFER_CANCEL about a transfer (with
  // its peer), or its status answer, whose record state.db refused: the row may wait on
  // a person here, so nothing would ask the receiver again. Heard again by the next
  // pass that writes.
  std::unordered_map<engine::Id16, std::pair<std::string, protocol::session::Message>, IdHash> unrecorded_words;
  // Our person's PAUSE told to the receiver, with the session that carried it (0: none
  // did yet). A session lost before the receiver may have heard it leaves the pause
  // owed: the re-drive pass says it again on the peer's next session, since a row at
  // rest on both sides is asked nothing.
  std::unordered_map<engine::Id16, std::pair<std::string, std::uint64_t>, IdHash> pauses_told;
  // The same for our person's cancel, said again once after any session of the peer is
  // lost: a receiver whose file was in place as it crossed answers it with the
  // completion, on whichever session it holds. The newest CANCELS_TOLD_KEPT only,
  // oldest first in the order.
  static constexpr std::size_t CANCELS_TOLD_KEPT = 1024;
  std::unordered_map<engine::Id16, std::pair<std::string, std::uint64_t>, IdHash> cancels_told;
  std::deque<engine::Id16> cancels_told_order;
  // Peers that lost a session since the last re-drive pass: the receiver's end of a row
  // at rest here may have gone with it, so each such row asks once on the next session.
  std::set<std::string> lost_session_peers;
  // Entries whose stream went silent, and when the receiver is asked about each again.
  std::unordered_map<engine::Id16, engine::RedriveProbe, IdHash> probed;
  // What the last re-drive pass found: when it is next due (max: nothing here waits on a
  // timer), the row notes it had seen, and the peers' sessions it looked at. Until it
  // has run, or once rows or sessions changed since, it is due again.
  Instant redrive_due = Instant::min();
  std::optional<std::uint64_t> redrive_seen_notes;
  std::vector<std::pair<std::string, std::uint64_t>> redrive_seen_sessions;
};

}  // namespace vantor::transfer::sender
