#pragma once
// The receiving side of file transfers: every operation runs inside a receiver job
// (the receiver half's transfer mutex held), reads a row, decides, writes the row back
// and hands back what the engine must do next as Effects. Nothing here touches the
// network, and an acknowledged offset is always both flushed and stored.
//
// Trust: messages come from a paired peer but are not trusted beyond their decoding:
// offsets, sizes, chunk sizes and names are checked here; a stream only ever reaches
// the transfer it carries for the session's own peer.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/session_msg.hpp"
#include "transfer/effects.hpp"
#include "transfer/promote.hpp"
#include "transfer/queries.hpp"
#include "transfer/receiver_state.hpp"

namespace vantor::transfer::receiver {

using Err = ::vantor::engine::EngineError;
using ::vantor::engine::CrashPoint;
using engine::Hash32;
template <class T>
using R = Result<T, Err>;
using engine::DurabilityItem;
using engine::DurabilityOutcome;
using engine::Effects;
using store::IncomingState;
using store::IncomingTransferRow;

constexpr std::uint32_t MIN_CHUNK_SIZE = 4096;
constexpr std::uint64_t MESSAGE_OVERHEAD = 32;
constexpr std::uint32_t MAX_NAME_ATTEMPT = 10'000;
constexpr std::int64_t PENDING_OFFER_LIFETIME_MS = 86'400'000;
constexpr std::uint64_t COMPLETED_KEPT_PER_PEER = 10'000;
constexpr std::uint64_t ENDED_KEPT_PER_PEER = 1'000;
constexpr std::uint64_t ACK_BYTES = 8'388'607;  // more unacknowledged bytes than this: ack now

// --- rows and live streams ---
R<std::optional<IncomingTransferRow>> load(const ::vantor::store::StateDb& db, std::string_view peer_id,
                                           const Id16& transfer_id);
// TransferNotFound when the row is gone; a finished row bumps the change counter.
R<void> save(ReceiverState& rs, const IncomingTransferRow& row);
// Ends a transfer: drops its live stream, deletes its staging files, stamps the row.
R<void> set_state(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id, IncomingState state,
                  std::uint32_t code);
// Starts or resumes the data of a transfer on the stream that carried its offer; the
// part file is cut to the offset the sender is told. `row_written`: the stored row says
// so already (a fresh offer, inserted as receiving from 0).
R<void> start_receiving(ReceiverState& rs, engine::Instant now, IncomingTransferRow row, std::uint64_t offset,
                        StreamKey stream, std::uint64_t window, Effects& fx, bool row_written = false);
R<void> persist_offset(ReceiverState& rs, const TransferKey& key);
// Detaches a live stream, keeping what it received as far as possible.
R<void> sync_stream_state(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id);

// --- offers ---
R<Effects> on_offer(ReceiverState& rs, engine::Instant now, std::string_view peer_id, StreamKey stream,
                    const protocol::session::TransferOffer& offer);
// Free bytes of the directory's volume cover size + margin (false when the probe fails).
bool has_room(const ReceiverState& rs, const std::string& dir, std::uint64_t size);
R<bool> any_completed(const ::vantor::store::StateDb& db);

// --- lookups ---
R<std::optional<IncomingTransferRow>> get(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id);
R<std::vector<IncomingTransferRow>> page(ReceiverState& rs, const store::PageQuery& q);
R<std::vector<IncomingTransferRow>> list_unfinished(ReceiverState& rs);
struct StatusAnswer {
  std::uint8_t code = 0;  // the state's position plus one
  std::uint64_t offset = 0;
};
R<std::optional<StatusAnswer>> load_for_message(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id);

// --- the user's operations ---
R<Effects> accept(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id,
                  const std::optional<std::string>& destination);
R<Effects> pause(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id);
R<Effects> resume(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id);
R<Effects> cancel(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id);

// --- data ---
R<Effects> on_data(ReceiverState& rs, engine::Instant now, StreamKey stream, const protocol::session::TransferData& d);
R<Effects> on_fin(ReceiverState& rs, StreamKey stream, const protocol::session::TransferFin& fin);

// --- acknowledgements ---
bool ack_due(const LiveStream& ls) noexcept;
R<void> queue_ack(ReceiverState& rs, const TransferKey& key, StreamKey stream, Effects& fx);
R<Effects> checkpoint(ReceiverState& rs, DurabilityItem item, const DurabilityOutcome& outcome);
Effects fail_stream(ReceiverState& rs, StreamKey stream, std::optional<Id16> transfer_id);
// A stream whose job ran and then lost its result with the batch (state.db refused the
// commit or its flush): it stops at its durable offset as a pause, which the settling
// pass records once writes work, rather than failing a transfer whose bytes are safe.
// `generation`: only that entry of the stream's (a lost checkpoint's).
Effects park_lost_stream(ReceiverState& rs, StreamKey stream, std::optional<std::uint64_t> generation = std::nullopt);
Effects fail_stream_job(ReceiverState& rs, StreamKey stream, std::string_view peer_id, const Id16& transfer_id,
                        std::uint64_t generation, std::uint64_t offset);
R<Effects> start_due_work(ReceiverState& rs, engine::Instant now);
// False when start_due_work has nothing to look at: no stream is live.
bool may_have_due_work(ReceiverState& rs);

// --- verification ---
R<fs::PromotionRequest> enter_verifying(ReceiverState& rs, IncomingTransferRow& row, std::uint32_t name_attempt);
bool load_for_promotion(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id);
R<Effects> finish_verification(ReceiverState& rs, fs::PromotionRequest req, fs::PromotionOutcome outcome);
R<void> fail_storage(ReceiverState& rs, const TransferKey& key, std::optional<StreamKey> stream, Effects& fx);

// --- expiry and retention ---
// Received file name (as stored) → rows naming it.
using ClaimedNames = std::map<std::string, std::uint64_t>;
R<ClaimedNames> claimed_final_paths(ReceiverState& rs);
ClaimedNames claimed_names_of(ReceiverState& rs, const std::vector<IncomingTransferRow>& rows);
R<void> delete_finished(ReceiverState& rs, const IncomingTransferRow& row, ClaimedNames& claimed);
R<void> expire(ReceiverState& rs);
R<bool> retain_completed(ReceiverState& rs);

// --- space, sessions, start ---
R<Effects> recheck_space(ReceiverState& rs);
R<Effects> detach_session(ReceiverState& rs, std::uint64_t session_id);
std::vector<Id16> matching_rows(const std::vector<IncomingTransferRow>& rows, const std::set<Id16>& excluded);
R<std::vector<Id16>> list_for_peer(ReceiverState& rs, std::string_view peer_id, const std::set<Id16>& excluded);
R<Effects> on_sender_pause(ReceiverState& rs, std::string_view peer_id, std::optional<StreamKey> stream,
                           const Id16& transfer_id);
R<Effects> on_cancel(ReceiverState& rs, std::string_view peer_id, std::optional<StreamKey> stream,
                     const protocol::session::TransferCancel& msg);
// The unfinished rows of connected peers that wait on the sender: one waiting for an
// offer asks for it again (RESUME), a live stream gone silent asks what the sender holds
// (TRANSFER_STATUS), each with a growing gap (redrive_probe.hpp). Rows at rest (paused
// by either person, an offer waiting for ours, paused for space) cost nothing.
// `came_back`: peers whose session is new since the last pass, whose rows ask at once.
// Leaves in the state when it is next due.
R<Effects> redrive(ReceiverState& rs, engine::Instant now, const std::set<std::string>& connected,
                   const std::set<std::string>& came_back = {});
// Rows changed since the last pass (or none ran): it must look again.
bool redrive_stale(const ReceiverState& rs);
// The sender's state code for a transfer we receive: one it ended, whose end never
// reached us, is asked for again (RESUME brings back its TRANSFER_CANCEL with the code),
// and so is one it holds paused while we wait on its stream (RESUME brings back its
// PAUSE, or an offer).
R<Effects> on_status(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id, std::uint8_t code);
// Rows that no live stream drives after state.db lost the writes that ended them:
// receiving ones ended as this side ended them (a storage failure, a cancel), else
// parked paused at their durable offset as at start (held as the receiver's pause when
// their stream ended here or the person paused them); verifying ones completed,
// verified again or failed as at start. The completions it tells again stay owed until
// completions_told, called once its outcome came back (so its commit is durable).
R<Effects> settle_undriven(ReceiverState& rs);
void completions_told(ReceiverState& rs);
// Drops the closing entries named (key, serial) that are still those: the job that
// would have verified them lost its result, so nothing drives them any more.
void drop_closing(ReceiverState& rs, const std::vector<std::pair<TransferKey, std::uint64_t>>& left);
// A write that needs room on the disk and commits: it shows that state.db takes
// writes again.
R<void> write_probe(ReceiverState& rs);
// Rows left by an earlier process, then the staging sweep below.
R<Effects> reconcile_at_start(ReceiverState& rs);
R<Effects> reconcile_rows_at_start(ReceiverState& rs);
// Part files nobody will finish, and stray files where the engine owns received
// files: reads every staging place of the table, so engine start runs it after ready.
R<void> sweep_staging_at_start(ReceiverState& rs);

}  // namespace vantor::transfer::receiver
