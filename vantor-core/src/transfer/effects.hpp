#pragma once
// What every transfer operation hands back instead of touching the network or starting
// tasks: messages to send, notices for the user, sessions to close, and work records
// for the engine's tasks. Filled inside a transfer job, moved to the engine, applied
// there once. Moved, never copied.
#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/session_msg.hpp"
#include "store/state_db.hpp"
#include "transfer/fs.hpp"
#include "transfer/hooks.hpp"
#include "transfer/promote.hpp"

namespace vantor::transfer::engine {

using Id16 = std::array<std::uint8_t, 16>;
using Hash32 = std::array<std::uint8_t, 32>;

struct StreamKey {
  std::uint64_t session_id = 0;
  std::uint32_t stream_id = 0;
  auto operator<=>(const StreamKey&) const = default;
};

// Any live session of the peer, stream 0.
struct PeerTarget {
  std::string peer_id;
};

using OutboxTarget = std::variant<StreamKey, PeerTarget>;

struct OutboxEntry {
  OutboxTarget target;
  protocol::session::Message message;
  bool end_stream = false;  // the last message on that stream; always false for a peer
};

// kind: 0 an offer waits for the user, 1 paused for space, 2 incoming completed,
// 3 outgoing completed, 4 cancelled (code), 5 failed (any code).
struct TransferNotice {
  enum Kind : std::uint8_t { OfferWaiting = 0, SpacePause = 1, IncomingCompleted = 2, OutgoingCompleted = 3,
                             Cancelled = 4, Failed = 5 };
  std::uint8_t kind = 0;
  std::uint32_t code = 0;
  Id16 transfer_id{};
  std::string peer_id;
};

// Close that whole session with that code (a peer that broke the protocol).
struct SessionClose {
  std::uint64_t session_id = 0;
  std::uint32_t code = 0;
};

// One flush of a live stream's part file (and, the first time, its directory) before its
// offset is stored and acknowledged.
struct DurabilityItem {
  std::string peer_id;
  Id16 transfer_id{};
  std::optional<std::string> flush_dir;  // until a row names the part file
  ::vantor::store::StateDb db;
  ClockPtr clock;
  CrashHookPtr crash_points;
  fs::FileHookPtr file_hook;
  ReceiverHostHook extra_hook;  // carried, unused here
  ReceiverHostHook observer;    // told before the flush, when the host gave one
  fs::PlaceMode place_mode = fs::PlaceMode::Move;
  std::unique_ptr<fs::HookFile> part_file;  // a second handle of the part file
  StreamKey stream;
  std::uint64_t generation = 0;  // the live stream entry that issued it
  std::uint64_t offset = 0;      // the received offset it makes durable
};

struct DurabilityOutcome {
  enum class Kind : std::uint8_t { Durable, Failed, Stopped };
  Kind kind = Kind::Durable;
  IoError error;                                 // Failed
  CrashPoint point = CrashPoint::BeforeAckPersistence;  // Stopped
};

// Hashing of one new outgoing source.
struct HashJob {
  std::string source_path;
  std::optional<std::string> staging_dir;
  fs::FileHookPtr file_hook;
  Id16 transfer_id{};
};

// One OFFER to open on a new stream of the peer's session.
struct OfferEntry {
  std::string peer_id;
  std::string file_name;
  std::optional<std::string> media_type;  // always none from this device
  Id16 transfer_id{};
  std::uint64_t file_size = 0;
  Hash32 file_hash{};
  std::uint32_t chunk_size = 0;
  bool resume = false;            // offered again with its acknowledged offset kept
  std::uint64_t generation = 0;   // the in-flight entry that made it
};
// The OFFER message that opens the entry's stream.
protocol::session::TransferOffer offer_message(const OfferEntry& o);

// Whether a message that came on a stream this side has closed meanwhile is still acted
// on: a FIN that ends the stream, and a PAUSE or TRANSFER_CANCEL, which say what the other
// side did (its own pause, cancel or end crossed ours). Everything else there belongs to
// what was ended and is dropped.
inline bool heard_on_closed_stream(const protocol::session::Message& m, bool end_of_stream) {
  namespace ps = protocol::session;
  return (std::holds_alternative<ps::TransferFin>(m) && end_of_stream) || std::holds_alternative<ps::TransferPause>(m) ||
         std::holds_alternative<ps::TransferCancel>(m);
}

struct Effects {
  std::vector<OutboxEntry> outbox;
  std::vector<TransferNotice> notices;
  std::vector<SessionClose> session_closes;
  std::vector<fs::PromotionRequest> verifications;
  std::vector<DurabilityItem> receive_progress;
  std::vector<HashJob> sends;
  std::vector<OfferEntry> stream_offers;
  // Staging files of transfers this job ended: deleted once the rows that end them are
  // durable, which they are by the time the engine applies these Effects.
  std::vector<std::string> staging_removals;
  // state.db refused a write of this job, and what it was to record is held in memory
  // until the settling pass after refused writes records it.
  bool write_refused = false;

  Effects() = default;
  Effects(Effects&&) noexcept = default;
  Effects& operator=(Effects&&) noexcept = default;
  Effects(const Effects&) = delete;
  Effects& operator=(const Effects&) = delete;

  void send_to_stream(StreamKey key, bool end_stream, protocol::session::Message message);
  // ACCEPT {id, 1, offset} keeping the stream open; without an offset {id, 0}, ending it.
  void send_ack(StreamKey key, const Id16& transfer_id, std::optional<std::uint64_t> offset);
  void send_to_peer(std::string_view peer_id, protocol::session::Message message);
  // ERROR {6 E_LIMIT_EXCEEDED, false}, ending the stream.
  void send_error(StreamKey key);
  // TRANSFER_CANCEL {id, code}, ending the stream.
  void send_cancel(StreamKey key, const Id16& transfer_id, std::uint32_t code);
  void notice(std::uint8_t kind, std::uint32_t code, const Id16& transfer_id, std::string_view peer_id);
  // Appends each list of `other` behind this one's, list by list.
  void merge(Effects&& other);
  bool empty() const noexcept;
};

}  // namespace vantor::transfer::engine
