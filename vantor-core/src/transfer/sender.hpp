#pragma once
// The sending side of file transfers. Flow of one transfer:
//   create (row in hashing, a HashJob) -> finish_hashing (queued) -> pump_queue offers
//   it (offered, OfferEntry) -> on_answer binds the stream and starts the data path
//   (sending) -> read_chunk / emit_chunk put DATA inside the receiver's window ->
//   acknowledgement of the whole file (awaiting_verify, our FIN) -> on_fin (completed).
// Pause, resume, cancel, lost sessions, restarts and expiry are handled on the way.
//
// Every operation is synchronous: it runs as a transfer job on the blocking pool with
// the sender's transfer mutex held (SenderState is reachable only that way), takes the
// state.db mutex for one store call at a time (lock order: transfer mutex, then
// state.db mutex), never touches the network and never waits. What must reach a peer
// or the async side leaves as entries of the Effects record it returns.
//
// Trust: messages handed to the on_* operations come from a peer. Every one of them
// checks that the row belongs to that peer before acting; a peer reaches only the
// transfers we offered to it.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "errors/engine_error.hpp"
#include "protocol/session_msg.hpp"
#include "transfer/effects.hpp"
#include "transfer/hash.hpp"
#include "transfer/hooks.hpp"
#include "transfer/queries.hpp"
#include "transfer/rows.hpp"
#include "transfer/sender_state.hpp"
#include "transfer/sender_tables.hpp"

namespace vantor::transfer::sender {

using ::vantor::engine::EngineError;
using transfer::engine::Effects;
using transfer::engine::HashJob;
using transfer::engine::OfferEntry;
using store::OutgoingState;
using store::OutgoingTransferRow;
template <class T>
using EResult = Result<T, EngineError>;

constexpr std::uint32_t MAX_SEND_CHUNK = 524288;
constexpr std::uint64_t MAX_CHUNKS_PER_READ = 16;
// A source no longer than this is read in the job that plans the read: so short a read
// costs less there than a pool round of its own. Larger sources go by a second handle,
// so no long read holds the sender half.
constexpr std::uint64_t MAX_IN_PLACE_SOURCE = 65536;
constexpr std::int64_t OFFER_ANSWER_TIMEOUT_WHOLE_SECONDS = 29;
constexpr std::int64_t PENDING_OFFER_TTL_MS = 86'400'000;
constexpr std::uint64_t DEFAULT_OFFER_SLOTS = 4;
constexpr std::size_t RETAIN_COMPLETED_PER_PEER = 10000;
constexpr std::size_t RETAIN_ENDED_PER_PEER = 1000;

struct SenderSettings {
  std::optional<std::string> staging_dir;
  bool browser_sources = false;
};

void apply_settings(SenderState& s, const SenderSettings& settings);

// --- rows ---
struct Built {
  OutgoingTransferRow row;
  HashJob job;
  std::unique_ptr<fs::HookFile> source;  // open as the row's size and time were read
};
EResult<Built> build_row(SenderState& s, const std::string& peer_id, const std::string& source_path);
EResult<std::pair<TransferId, Effects>> create(SenderState& s, const std::string& peer_id,
                                               const std::string& source_path);
EResult<std::optional<OutgoingTransferRow>> load(SenderState& s, const TransferId& id);
EResult<void> save(SenderState& s, OutgoingTransferRow& row);
EResult<void> delete_row(SenderState& s, const TransferId& id);
EResult<std::vector<OutgoingTransferRow>> list_unfinished(SenderState& s);
EResult<std::vector<OutgoingTransferRow>> page(SenderState& s, const store::PageQuery& q);
struct StatusAnswer {
  std::uint8_t code = 0;
  std::uint64_t offset = 0;
};
EResult<std::optional<StatusAnswer>> load_for_message(SenderState& s, const std::string& peer_id,
                                                      const TransferId& id);
std::uint8_t status_code(OutgoingState st);

// --- scheduler and offers ---
EResult<void> pump_queue(SenderState& s, const std::string& peer, Instant now, bool reoffer, Effects& fx);
EResult<Effects> pump_peer_job(SenderState& s, const std::string& peer, Instant now);
// Where check_source puts the cancel of a changed source: to the peer, or (resync)
// into a list the hub sends.
using CancelList = std::vector<std::pair<TransferId, std::uint32_t>>;
EResult<bool> check_source(SenderState& s, OutgoingTransferRow& row, Effects& fx, CancelList* cancels);
EResult<void> offer_one(SenderState& s, OutgoingTransferRow& row, bool resume, Instant now, Effects& fx);

// --- answers and data path ---
using StreamKey = StreamRef;
EResult<Effects> on_answer(SenderState& s, Instant now, const std::string& peer, StreamKey key,
                           const protocol::session::TransferAccept& answer);
// Whether on_fin left the peer's row completed (recorded by it, or before it).
enum class FinOutcome { unchanged, completed };
EResult<Effects> on_fin(SenderState& s, Instant now, const std::string& peer, const TransferId& id,
                        FinOutcome* outcome = nullptr);

struct ReadRequest {
  std::vector<std::size_t> lengths;
  std::unique_ptr<fs::HookFile> file;  // a second handle on the source
  std::uint64_t offset = 0;
  StreamKey key;
  TransferId transfer_id{};
  std::uint64_t generation = 0;
};
struct Idle {};
struct Emitted {
  Effects effects;
  TransferId transfer_id{};
  std::uint64_t generation = 0;
  // The read reached the end of the file and was let go of in the job that made it:
  // nothing more goes on this stream, and no job follows it.
  bool read_released = false;
};
using ReadOutcome = std::variant<Idle, ReadRequest, Emitted>;
using ReadResult = std::optional<std::vector<Bytes>>;

// The next batch inside the window: read in place (a small source, or one with no second
// handle) and emitted, or a request to read by a second handle outside the half's lock.
EResult<ReadOutcome> read_chunk(SenderState& s, const TransferId& id);
// Sends what the read for `request` got, or handles its failure (an empty result), while
// the request is still the transfer's current one.
EResult<Effects> apply_chunk_read(SenderState& s, ReadRequest request, ReadResult result);
// For a read that brought back no result at all (it threw): a failed read at the
// transfer's current stream and offset, while the generation is still current.
EResult<Effects> fail_chunk_read(SenderState& s, const TransferId& id, std::uint64_t generation);
EResult<Effects> emit_chunk(SenderState& s, const TransferId& id, StreamKey key, std::uint64_t offset,
                            ReadResult result);
EResult<void> replace_source(SenderState& s, OutgoingTransferRow& row, StreamKey key, Effects& fx);
EResult<Effects> finish_hashing(SenderState& s, Instant now, const TransferId& id, fs::HashOutcome outcome);
struct HashedSource {
  TransferId transfer_id{};
  fs::HashOutcome outcome;
};
// finish_hashing for several sources whose hashing ended while earlier ones were being
// recorded: the rows change in one transaction, then each peer is pumped once. A
// failed statement leaves every row of the run in hashing.
EResult<Effects> finish_hashing_batch(SenderState& s, Instant now, std::vector<HashedSource> done);
// With a generation, acts only on the in-flight entry of that generation.
EResult<void> end_stream(SenderState& s, const TransferId& id, bool skip,
                         std::optional<std::uint64_t> generation = std::nullopt);
// The runner's binding of an offer the hub put on a new stream: what the receiver sent
// there before the binding is handled now.
EResult<Effects> bind_offer(SenderState& s, const TransferId& id, std::uint64_t generation, StreamKey key);
// The hub refused the offer because a stream of the transfer is still open: when that
// is the stream an earlier offer opened after its entry went, the entry takes it.
EResult<Effects> offer_met_open_stream(SenderState& s, const TransferId& id, std::uint64_t generation);
EResult<Effects> sweep_offers(SenderState& s, Instant now);
// Whether sweep_offers would find anything to do at now.
bool sweep_due(const SenderState& s, Instant now);
// Nothing in flight: no sweep can find work before next_timed unless a job changes that.
bool nothing_timed(const SenderState& s);
bool source_unavailable(SenderState& s, const OutgoingTransferRow& row);


// --- control ---
// `peer` is the peer the caller named: a row of another peer is not found.
EResult<Effects> pause(SenderState& s, const std::string& peer, const TransferId& id);
EResult<Effects> resume(SenderState& s, Instant now, const std::string& peer, const TransferId& id);
EResult<Effects> cancel(SenderState& s, Instant now, const std::string& peer, const TransferId& id);
EResult<Effects> resume_unavailable_source(SenderState& s, Instant now, const std::string& peer,
                                           const TransferId& id, const std::string& new_path);
EResult<Effects> on_receiver_pause(SenderState& s, const std::string& peer, std::optional<StreamKey> key,
                                   const TransferId& id);
EResult<Effects> on_receiver_resume(SenderState& s, Instant now, const std::string& peer, const TransferId& id);
EResult<Effects> on_peer_cancel(SenderState& s, Instant now, const std::string& peer, std::optional<StreamKey> key,
                                const protocol::session::TransferCancel& msg);
EResult<Effects> on_peer_error(SenderState& s, Instant now, const std::string& peer, StreamKey key,
                               std::uint32_t code);

// --- recovery ---
struct ResyncResult {
  std::vector<OfferEntry> offers;
  CancelList cancels;
  std::vector<TransferId> resumes;
};
EResult<Effects> reconcile_at_start(SenderState& s);
// After state.db lost writes: hash outcomes it refused are recorded again; rows
// offered, sending or awaiting verification that no in-flight entry drives are paused,
// as at start, and offered again to each such peer that has a session. An entry whose
// acknowledgement of the whole file was lost with its write has its row moved on and
// its FIN sent again.
EResult<Effects> settle_undriven(SenderState& s, Instant now, std::vector<HashedSource> unrecorded = {});
// A stream task whose job was refused leaves its transfer: the in-flight entry of that
// generation goes, the receiver is told on the stream that the sender paused, and the
// row is paused (should that write be refused too, the settling pass pauses it).
EResult<Effects> abandon_stream(SenderState& s, const TransferId& id, std::uint64_t generation);
EResult<ResyncResult> resync_peer(SenderState& s, const std::string& peer, Instant now,
                                  const std::set<TransferId>& excluded);
// The session's open transfers pause for a later session; when the peer ended it
// because it no longer trusts us (`ended_by_peer` 101), there is none: they fail with
// that code, as a TRANSFER_CANCEL of the same code would have ended them.
EResult<Effects> session_lost(SenderState& s, const std::string& peer, std::uint64_t session_id,
                              const std::vector<TransferId>& ids, std::optional<std::uint32_t> ended_by_peer = {});
EResult<void> expire(SenderState& s);

// --- agreement with the receiver ---
// An entry whose stream stays silent this long is asked about (redrive_probe.hpp).
constexpr auto REDRIVE_STALL = std::chrono::seconds(30);
// Every unfinished row of a peer with a session that nothing here drives: interrupted
// rows are offered again, and the receiver is asked (TRANSFER_STATUS on the control
// stream) about entries whose stream went silent. Rows at rest cost nothing. Leaves in
// the state when it is next due.
EResult<Effects> redrive(SenderState& s, Instant now);
// Rows or sessions changed since the last pass (or none ran): it must look again.
bool redrive_stale(const SenderState& s);
// The earliest instant at which the re-drive pass or a peer's offer back-off falls due
// by time alone; max when neither does.
Instant next_timed(const SenderState& s);
// The receiver's FINs and its words (pause, resume, cancel) whose record state.db refused, taken again.
EResult<void> retake_unrecorded(SenderState& s, Instant now, Effects& fx);
// The receiver's state code for a transfer of ours (its answer to our asking, or its
// word that the file is in place): done as its FIN would have done it, or offered again
// so that the receiver answers as it stands, or told again of our pause.
EResult<Effects> on_status(SenderState& s, Instant now, const std::string& peer, const TransferId& id,
                           std::uint8_t code);

}  // namespace vantor::transfer::sender
