#pragma once
// The receiver half of the transfer store: settings, hooks, and the in-memory table of
// live incoming streams. Only code holding the receiver half's transfer mutex reads or
// changes it; nothing here is persisted (after a restart the rows alone tell).
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "crypto/hash.hpp"
#include "store/state_db.hpp"
#include "transfer/effects.hpp"
#include "transfer/fs.hpp"
#include "transfer/hooks.hpp"
#include "transfer/redrive_probe.hpp"
#include "transfer/touched.hpp"
#include "transfer/limits.hpp"
#include "transfer/rehash.hpp"
#include "transfer/rows.hpp"

namespace vantor::transfer::receiver {

using engine::Id16;
using engine::Instant;
using engine::StreamKey;
using store::IncomingState;

// (peer id, transfer id): the key of an incoming transfer.
struct TransferKey {
  std::string peer_id;
  Id16 transfer_id{};
  auto operator<=>(const TransferKey&) const = default;
};

class WholeFileClaim;  // transfer/whole_file.hpp

struct LiveStream {
  LiveStream() = default;
  LiveStream(LiveStream&&) noexcept = default;
  LiveStream& operator=(LiveStream&&) noexcept = default;
  ~LiveStream();  // abandons a rehash it still holds

  std::optional<StreamKey> data_stream;     // present exactly when the index maps it here
  std::optional<std::uint64_t> owner_session;
  std::optional<std::uint64_t> checkpoint_in_flight;  // offset being made durable
  std::string part_path;
  std::string final_intent;  // where the placement will first try to put the file
  std::string final_dir, final_name;  // what that intent is made of
  std::uint32_t final_attempt = 0;    // the name candidate the intent names
  std::optional<std::uint32_t> cancel_code;  // a cancel that arrived while verifying
  std::optional<Instant> first_unacked_at;
  std::optional<Instant> rehash_due_at;
  std::unique_ptr<crypto::Blake3> hasher;  // running hash of bytes 0..received_offset
  std::unique_ptr<fs::HookFile> part_file;
  std::uint64_t file_size = 0;
  std::uint64_t received_offset = 0;
  std::uint64_t durable_offset = 0;
  std::uint64_t unacked_bytes = 0;
  std::shared_ptr<fs::Rehash> rehash;
  std::uint64_t window = 0;
  std::uint64_t serial = 0;  // the generation of this entry
  std::uint32_t chunk_size = 0;
  bool closing = false;
  bool part_path_recorded = false;
  // When data last came (or the stream started): a stream that stays silent is asked about.
  std::optional<engine::Instant> last_data_at;
  // Its note of a whole file to come: when the entry ends first, the note is forgotten
  // and a part file made early for it removed.
  std::shared_ptr<WholeFileClaim> whole_file_claim;
};

struct StreamKeyHash {
  std::size_t operator()(const StreamKey& k) const noexcept {
    return std::hash<std::uint64_t>{}(k.session_id * 0x9e3779b97f4a7c15ULL ^ k.stream_id);
  }
};

class StreamTable {
 public:
  // Records a session's limits, replacing earlier ones of the same session.
  void insert(std::uint64_t session_id, const PeerLimits& limits) { limits_[session_id] = limits; }
  void remove_session(std::uint64_t session_id) { limits_.erase(session_id); }
  bool has_session(std::uint64_t session_id) const { return limits_.count(session_id) != 0; }
  // The defaults for a session that never registered.
  PeerLimits limits_of(std::uint64_t session_id) const;
  std::size_t session_stream_count(std::uint64_t session_id) const;

  LiveStream* find(const TransferKey& key);
  bool contains(const TransferKey& key) const { return live_.count(key) != 0; }
  const TransferKey* key_of(StreamKey stream) const;

  // Puts an entry in place of any older one of the key (and its index entry), bound to
  // `stream` when given, with the next serial. Returns the new entry.
  LiveStream& put(const TransferKey& key, LiveStream entry, std::optional<StreamKey> stream);
  // Drops the entry of the key together with its index entry.
  void erase(const TransferKey& key);
  // Unbinds the entry from its stream (the entry stays).
  void unbind(const TransferKey& key);
  std::map<TransferKey, LiveStream>& live() { return live_; }
  // The stream a recently dropped entry was bound to: when state.db lost the record of
  // how its transfer ended, the sender can still be told on it.
  std::optional<StreamKey> ended_stream(const TransferKey& key) const;
  // How a recently dropped entry's transfer was ended (state, code), should the record
  // of that end be refused or lost: the settling pass ends the row the same way.
  void note_end(const TransferKey& key, IncomingState state, std::uint32_t code);
  std::optional<std::pair<IncomingState, std::uint32_t>> ended_as(const TransferKey& key) const;

 private:
  static constexpr std::size_t ENDED_KEPT = 1024;
  void note_ended(const TransferKey& key, StreamKey stream);
  struct Ended {
    StreamKey stream;
    std::optional<std::pair<IncomingState, std::uint32_t>> as;
  };
  std::map<TransferKey, Ended> ended_;
  std::deque<TransferKey> ended_order_;  // oldest first, at most ENDED_KEPT
  std::unordered_map<std::uint64_t, PeerLimits> limits_;
  std::map<TransferKey, LiveStream> live_;
  std::unordered_map<StreamKey, TransferKey, StreamKeyHash> index_;
  std::uint64_t next_serial_ = 1;
};

class WholeFiles;  // transfer/whole_file.hpp

struct ReceiverState {
  ReceiverState(::vantor::store::StateDb db_, engine::ClockPtr clock_, engine::CrashHookPtr crash_,
                fs::FileHookPtr file_hook_, engine::FreeSpaceProbePtr free_space_)
      : db(std::move(db_)),
        clock(std::move(clock_)),
        crash(std::move(crash_)),
        file_hook(std::move(file_hook_)),
        free_space(std::move(free_space_)) {}

  std::string incoming_dir;
  std::uint64_t min_free_space_margin = 1'073'741'824;
  ::vantor::store::StateDb db;
  engine::ClockPtr clock;
  engine::CrashHookPtr crash;
  fs::FileHookPtr file_hook;
  engine::FreeSpaceProbePtr free_space;
  engine::ReceiverHostHook extra_hook;
  engine::ReceiverHostHook observer;
  // Shared by both halves and the reconcile pass; see transfer/touched.hpp.
  std::shared_ptr<engine::TouchedRows> touched = std::make_shared<engine::TouchedRows>();
  StreamTable streams;
  // Streams that expect their whole file in one DATA; none outside a running engine.
  std::shared_ptr<WholeFiles> whole_files;
  // Transfers the person paused since they last started receiving: should the record of
  // the pause be refused or lost, the settling pass after the refused writes holds the
  // row as the receiver's pause all the same.
  std::set<TransferKey> unrecorded_pauses;
  // The same for the sender's PAUSE: the settling pass holds the row as the sender's pause.
  std::set<TransferKey> unrecorded_sender_pauses;
  // Ends the sender was told of, or told us, whose record state.db refused (the sender's
  // cancel; our storage failure in answer to its offer): written by the re-drive pass
  // once it can be, since a row that waits on a person here asks the sender nothing.
  std::map<TransferKey, std::pair<IncomingState, std::uint32_t>> unrecorded_ends;
  // Peers whose cancelled and failed rows an offer found within the bound since the
  // start: from then on each row that ends so trims them as it is saved, and offers
  // of theirs run no prune.
  std::set<std::string, std::less<>> failed_pruned;
  // Rows that wait on the sender, and when the sender is asked about each again.
  std::map<TransferKey, engine::RedriveProbe> probed;
  // As the sender's: when the re-drive pass is next due by time alone (max: never), and
  // the row notes it had seen (none: it has not run).
  engine::Instant redrive_due = engine::Instant::min();
  std::optional<std::uint64_t> redrive_seen_notes;
  // Transfers whose verification's result was lost (a refused write, a failed flush of
  // the log): a completion it recorded was not told, and the settling pass writes the
  // row again and tells it with that pass's outcome.
  std::set<TransferKey> untold_completions;
  // Told by the last settling pass, whose outcome is not yet known to be durable: a pass
  // that finds them here takes them up again.
  std::set<TransferKey> telling_completions;
  // Staging files of transfers the running job ended, whose rows its batch commits
  // later: the engine deletes them once that is durable (a cut between would leave the
  // row that still names them). Handed on with the job's Effects, else dropped to the
  // start-up sweep.
  std::vector<std::string> ended_staging;
  // What this database puts in front of its part ids, once read or made.
  std::optional<std::array<std::uint8_t, 4>> part_mark;
  // Received files belong to the engine (a host with storage of its own); false on the
  // desktop, where the incoming directory is the user's folder.
  bool owns_received_files = false;
  fs::PlaceMode place_mode = fs::PlaceMode::Move;
};

}  // namespace vantor::transfer::receiver
