#pragma once
// The sender's in-memory tables: the live sessions of each peer with their limits, the
// transfers in flight (offered and not yet ended in memory) with the streams they are
// bound to, and each peer's offer back-off. Touched only under the sender's transfer
// mutex; no clock of their own (callers pass the monotonic now), no I/O.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "transfer/effects.hpp"
#include "transfer/fs.hpp"
#include "transfer/limits.hpp"

namespace vantor::transfer::sender {

using Instant = transfer::engine::Instant;
using Duration = std::chrono::steady_clock::duration;
using TransferId = transfer::engine::Id16;
using StreamRef = transfer::engine::StreamKey;

struct IdHash {
  std::size_t operator()(const TransferId& id) const noexcept;
};

// One offered transfer. `stream` is empty while Offered: the receiver's first answer
// binds it to the stream that answer came on.
struct InFlight {
  std::optional<StreamRef> stream;
  std::string peer_id;
  Instant offered_at{};
  std::unique_ptr<fs::HookFile> source;  // opened at the first accepted answer
  std::uint64_t sent_offset = 0;
  std::uint64_t acked_offset = 0;
  std::uint64_t window = 0;
  std::uint64_t generation = 0;
  // The file's size, set when its data starts: a read that reaches it is the stream's last.
  std::optional<std::uint64_t> data_end;
  bool data_started = false;
  bool fin_queued = false;
  bool read_pending = false;
  // The receiver's RESUME came before its answer to this offer, or while its data flows
  // (it travels on another stream, or another session): a "waiting for the user" or
  // pausing answer on this entry's stream is then out of date. Cleared when the data
  // starts: a PAUSE after that is the receiver's own.
  bool resume_asked = false;
  // When the receiver last spoke on the bound stream (or the offer, before it did): a
  // stream that stays silent while the entry waits on it is looked into.
  Instant last_heard{};
  // Messages that came on a data stream before the runner bound this entry to the
  // stream its offer opened: they answer this offer or an older one, and are held until
  // the binding says which.
  std::vector<std::pair<StreamRef, protocol::session::Message>> early;
};

class InFlightTable {
 public:
  InFlight* find(const TransferId& id);
  const InFlight* find(const TransferId& id) const;
  bool contains(const TransferId& id) const { return entries_.count(id) > 0; }
  // Replaces an entry of the same id (its source closes).
  void insert(const TransferId& id, InFlight entry);
  // Also unbinds the entry's stream; an absent id is no error.
  void remove(const TransferId& id);

  // Binds the Offered entry of that generation to the stream its offer opened; an Open
  // entry keeps its first binding, and a stream carrying another transfer is not taken.
  void set_stream(StreamRef where, const TransferId& id, std::uint64_t generation);
  bool bound(StreamRef where, const TransferId& id) const;
  std::optional<TransferId> at(StreamRef where) const;
  // Drops the stream mapping; an entry Open on exactly that stream becomes Offered
  // again with its data-path fields kept.
  void unbind(StreamRef where);

  std::vector<TransferId> streaming_ids() const;
  // Whether streaming_ids() would name this one.
  bool streaming(const TransferId& id) const;
  // The entry of that generation has sent every byte of its file.
  bool all_sent(const TransferId& id, std::uint64_t generation) const;
  void end_read(const TransferId& id, std::uint64_t generation);
  std::uint64_t count_for_peer(const std::string& peer) const;
  // Entries not yet answered (bound or not) whose age in whole seconds is above
  // max_whole_seconds.
  std::vector<TransferId> offered_older_than(Instant now, std::int64_t max_whole_seconds) const;
  std::size_t size() const { return entries_.size(); }
  std::vector<TransferId> ids() const;

  // A stream an offer of ours opened after its entry went: the receiver may take it and
  // wait for data there. Forgotten once the transfer is bound to a stream again.
  void note_orphan(const TransferId& id, StreamRef where);
  std::optional<StreamRef> orphan(const TransferId& id) const;
  // The stream the transfer's last removed entry was bound to, until it is bound again.
  std::optional<StreamRef> last_stream(const TransferId& id) const;

 private:
  std::unordered_map<TransferId, InFlight, IdHash> entries_;
  std::map<StreamRef, TransferId> streams_;
  std::map<TransferId, StreamRef> orphans_;
  std::map<TransferId, StreamRef> last_;
};

// The live sessions of each peer, oldest registration first.
class PeerSessions {
 public:
  void register_session(const std::string& peer, std::uint64_t session_id, const PeerLimits& limits);
  // The limits of the most recently registered session.
  std::optional<PeerLimits> limits(const std::string& peer) const;
  void remove(const std::string& peer, std::uint64_t session_id);
  bool has(const std::string& peer, std::uint64_t session_id) const;
  // The peers with at least one registered session.
  std::set<std::string> peers() const;
  // Each such peer with its most recently registered session, ordered by peer.
  std::vector<std::pair<std::string, std::uint64_t>> current() const;

 private:
  std::unordered_map<std::string, std::vector<std::pair<std::uint64_t, PeerLimits>>> peers_;
};

constexpr Duration BACKOFF_INITIAL = std::chrono::seconds(60);
constexpr Duration BACKOFF_MAX = std::chrono::seconds(1800);

enum class ProbeAnswer : std::uint8_t { yes, no, none };

struct PeerBackoff {
  std::optional<Duration> delay;
  std::optional<Instant> retry_at;
  std::unordered_map<TransferId, std::uint64_t, IdHash> probes;
  std::uint64_t failures = 0;
  bool active = false;
};

class BackoffTable {
 public:
  PeerBackoff& of(const std::string& peer) { return peers_[peer]; }
  PeerBackoff* find(const std::string& peer);
  void note_failure(const std::string& peer, Instant now, bool escalate);
  void reset(const std::string& peer);
  ProbeAnswer take_probe(const std::string& peer, const TransferId& id);
  // A probe whose outcome is not counted either way.
  void forget_probe(const std::string& peer, const TransferId& id);
  bool is_probe(const std::string& peer, const TransferId& id) const;
  // Peers whose retry time has come; their retry time is cleared.
  std::vector<std::string> take_due(Instant now);
  bool any_due(Instant now) const;
  // The earliest retry time of any peer, if one is set.
  std::optional<Instant> next_retry() const;

 private:
  std::unordered_map<std::string, PeerBackoff> peers_;
};

}  // namespace vantor::transfer::sender
