#pragma once
// The session hub: one task that owns every live session with a paired device, the
// registry of dials in progress and the per-peer session sets. Everything else
// reaches it through a HubHandle (commands on an unbounded channel; those that need
// an answer carry a one-shot reply) and learns what happens through SessionEvents.
//
// Trust: peer ids and keys given to the handle come from our own store; everything a
// session delivers comes from the peer and has passed its Channel's checks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "clock/timestamp.hpp"
#include "noise/noise.hpp"
#include "protocol/session_msg.hpp"
#include "rt/byte_stream.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "session/channel.hpp"
#include "session/handshake.hpp"
#include "session/hub_store.hpp"

namespace vantor::rt {
template <class T>
class Inbox;
template <class T>
class Reply;
template <class T>
class Answer;
}  // namespace vantor::rt

namespace vantor::session::hub {

using channel::SessionEndReason;
using channel::SessionInfo;
using channel::SessionWarning;
using channel::TransferId;
using protocol::session::Message;

// One byte answered by every send command.
enum class SendOutcome : std::uint8_t {
  WrongStream = 0,
  BadFlag = 1,
  WrongParity = 2,
  StreamNotOpen = 3,
  StreamClosed = 4,
  NotEstablished = 6,
  Invalid = 8,
  TooLarge = 9,  // also: passed the Channel but could not be encoded within the limit
  HubGone = 10,
  UnknownPeer = 11,
  AlreadyConnected = 12,
  NoCurrentSession = 13,
  NoSuchSession = 14,  // also: the session's I/O task is gone, nothing was queued
  TransferAlreadyStreaming = 15,
  StreamsExhausted = 16,
  StorageFailed = 18,
  Queued = 255,
};

// What the device announces in HELLO and CAPABILITIES.
struct LocalParams {
  std::uint64_t platform = 1;
  std::string name;
  std::string client;
  std::uint64_t max_message_size = 1048576;
  bool clipboard = true;
  std::uint64_t max_clipboard_size = 262144;
  bool transfers = true;
  bool partial_resume = true;
  std::uint64_t max_transfers = 4;
  std::uint64_t transfer_window = 67108864;
};

struct DeviceIdentity {
  noise::PrivateKey static_private;
  noise::PublicKey static_public{};
};

namespace ev {
struct SessionUp {
  SessionInfo info;
  std::string peer_id;
  std::uint64_t session_id = 0;
  bool outbound = false;
  bool ik = true;
  bool relayed = false;  // the session runs through a relay
};
struct SessionEnded {
  std::string peer_id;
  std::vector<TransferId> open_transfers;
  SessionEndReason reason;
  std::uint64_t session_id = 0;
  bool peer_still_connected = false;
};
struct AttemptEnded {
  std::string peer_id;
  SessionEndReason reason;
};
struct Message {
  std::string peer_id;
  protocol::session::Message message;
  std::uint32_t stream_id = 0;
  bool flag = false;
  std::uint8_t event = 0;
  std::uint64_t session_id = 0;
};
struct PeerError {
  std::string peer_id;
  std::uint32_t code = 0;
};
struct Warning {
  std::string peer_id;
  SessionWarning warning;
};
struct NeedsRepair {
  std::string peer_id;
};
struct UnknownInitiator {};
struct RelayChanged {
  std::string peer_id;
  std::string url;  // the relay it supplied now
};
}  // namespace ev
using SessionEvent = std::variant<ev::SessionUp, ev::SessionEnded, ev::AttemptEnded, ev::Message, ev::PeerError,
                                  ev::Warning, ev::NeedsRepair, ev::UnknownInitiator, ev::RelayChanged>;
using SessionEvents = rt::Inbox<SessionEvent>;

// Run once, by whoever ends up holding it.
using CancelSignal = rt::Answer<bool>;
struct TicketParts {
  noise::PublicKey static_key{};
  std::uint64_t registration_id = 0;
  std::shared_ptr<CancelSignal> cancel;
};
struct StreamOpened {
  std::uint64_t session_id = 0;
  std::uint32_t stream_id = 0;
};

namespace cmd {
struct Shutdown {};
struct Query {
  std::string peer_id;
  std::shared_ptr<rt::Reply<Result<TicketParts, SendOutcome>>> reply;
};
struct Attach {
  std::optional<std::uint64_t> registration_id;
  std::shared_ptr<rt::Reply<bool>> reply;  // dialed sessions only
  std::optional<std::string> peer_id;      // dialed sessions only
  clock::Instant started{};
  channel::HandshakeOutcome outcome;
  std::unique_ptr<rt::ByteStream> stream;
  bool relayed = false;  // the stream runs through a relay
};
struct ReleaseDial {
  std::string peer_id;
  std::uint64_t registration_id = 0;
};
struct SendToPeer {
  std::string peer_id;
  Message message;
  std::shared_ptr<rt::Reply<SendOutcome>> reply;
};
struct SendOnSession {
  Message message;
  std::uint64_t session_id = 0;
  std::uint32_t stream_id = 0;
  bool flag = false;
  std::shared_ptr<rt::Reply<SendOutcome>> reply;
};
struct OpenTransferStream {
  std::string peer_id;
  protocol::session::TransferOffer offer;
  std::shared_ptr<rt::Reply<Result<StreamOpened, SendOutcome>>> reply;
};
struct OfferSecretsUpdate {
  std::string peer_id;
};
struct ResyncTransfers {
  std::string peer_id;
};
struct CloseSession {
  std::uint64_t session_id = 0;
  std::uint32_t code = 0;
};
struct ClosePeer {
  std::string peer_id;
  std::uint32_t code = 0;
};
struct SetLocalParams {
  LocalParams params;
};
}  // namespace cmd
using HubCommand = std::variant<cmd::Shutdown, cmd::Query, cmd::Attach, cmd::ReleaseDial, cmd::SendToPeer,
                                cmd::SendOnSession, cmd::OpenTransferStream, cmd::OfferSecretsUpdate,
                                cmd::ResyncTransfers, cmd::CloseSession, cmd::ClosePeer, cmd::SetLocalParams>;

class DialTicket;

// Why a dial did not enter a session.
struct DialFailure {
  enum class Kind : std::uint8_t { Cancelled, Deadline, Handshake, HubGone };
  Kind kind = Kind::HubGone;
  channel::HandshakeError handshake;  // Handshake
};

class HubHandle {
 public:
  HubHandle() = default;
  HubHandle(std::shared_ptr<rt::Inbox<HubCommand>> commands, std::shared_ptr<const DeviceIdentity> identity)
      : commands_(std::move(commands)), identity_(std::move(identity)) {}

  boost::asio::awaitable<Result<DialTicket, SendOutcome>> query(std::string peer_id);
  // Runs the IK initiator handshake (bounded by started + 15 s, abandoned when the hub
  // cancels the dial) and attaches the session: true entered, false lost to another.
  // `relayed`: the stream runs through a relay.
  boost::asio::awaitable<Result<bool, DialFailure>> dial_session(DialTicket& ticket,
                                                                 std::unique_ptr<rt::ByteStream> stream,
                                                                 clock::Instant started, bool relayed = false);
  // Accepted sessions: no reply. False when the hub is gone (the command is released).
  bool attach(cmd::Attach attach);
  boost::asio::awaitable<SendOutcome> send_to_peer(std::string peer_id, Message message);
  boost::asio::awaitable<SendOutcome> send_on_session(std::uint64_t session_id, std::uint32_t stream_id, bool flag,
                                                      Message message);
  boost::asio::awaitable<Result<StreamOpened, SendOutcome>> open_transfer_stream(
      std::string peer_id, protocol::session::TransferOffer offer);
  void offer_secrets_update(std::string peer_id);
  void resync_transfers(std::string peer_id);
  void close_session(std::uint64_t session_id, std::uint32_t code);
  void close_peer(std::string peer_id, std::uint32_t code);
  void set_local_params(LocalParams params);
  // False when the hub had already stopped.
  bool shutdown();

  bool push(HubCommand command);
  const DeviceIdentity& identity() const { return *identity_; }
  rt::Executor executor() const;

 private:
  std::shared_ptr<rt::Inbox<HubCommand>> commands_;
  std::shared_ptr<const DeviceIdentity> identity_;
};

// Owned by the dialer; released unused, it gives its registration back to the hub.
class DialTicket {
 public:
  DialTicket() = default;
  DialTicket(std::string peer_id, HubHandle handle, TicketParts parts)
      : peer_id_(std::move(peer_id)), handle_(std::move(handle)), parts_(std::move(parts)) {}
  DialTicket(DialTicket&& o) noexcept;
  DialTicket& operator=(DialTicket&& o) noexcept;
  ~DialTicket() { release(); }

  const std::string& peer_id() const { return peer_id_; }
  const noise::PublicKey& static_key() const { return parts_.static_key; }
  std::uint64_t registration_id() const { return parts_.registration_id; }
  bool consumed() const { return consumed_; }
  void release();

 private:
  friend class HubHandle;
  std::string peer_id_;
  HubHandle handle_;
  TicketParts parts_;
  bool consumed_ = false;
  bool live_ = true;
};

// What the transfer engine wants repeated to a peer over its current session.
struct ResyncLists {
  std::vector<protocol::session::TransferOffer> offers;
  std::vector<std::pair<TransferId, std::uint32_t>> cancels;
  std::vector<TransferId> resumes;
};
// Given the peer and the transfers that still have an open stream on one of its live
// sessions. Runs on the hub task, which waits for it.
using TransferResync = std::function<boost::asio::awaitable<ResyncLists>(std::string, std::set<TransferId>)>;

// Filled once the transfer engine has started (it needs the hub's handle first); a
// later fill leaves the first in place. Until then a resync repeats nothing.
class TransferSlot {
 public:
  void fill(TransferResync resync) {
    std::lock_guard lock(mutex_);
    if (!resync_) resync_ = std::move(resync);
  }
  TransferResync get() const {
    std::lock_guard lock(mutex_);
    return resync_;
  }

 private:
  mutable std::mutex mutex_;
  TransferResync resync_;
};

struct HubSetup {
  LocalParams params;
  std::string own_peer_id;
  std::shared_ptr<engine::stores::HubStore> store;
  std::shared_ptr<const DeviceIdentity> identity;
  std::shared_ptr<TransferSlot> transfers;  // may be empty
  // The time the hub's session state is given; empty: the system clocks. Tests put a
  // clock here that they can move forward.
  std::function<clock::Timestamp()> clock;
};

struct StartedHub {
  HubHandle handle;
  // Capacity 256. Dropping it shuts the inbox, so the hub discards its events instead
  // of waiting for room; it ends (after what is queued) once the hub is gone.
  rt::Receiver<SessionEvent> events;
  std::shared_ptr<rt::Answer<bool>> stopped;  // completes when the hub task has ended
};

// Creates the channels and spawns the hub task on its own strand.
StartedHub start(rt::Runtime& rt, HubSetup setup);

// Tells the peer, on the session that delivered it, that a clipboard item was too
// large (ERROR 6, not fatal); the outcome is not looked at.
void clipboard_request_task(rt::Runtime& rt, HubHandle handle, std::uint64_t session_id);

// One accepted session stream (its selector byte still to be read): the IK responder
// within 15 s of `started`, then Attach without a peer id. Holds `permit` for its life.
// `relayed`: the stream came through a relay.
void accept_task(rt::Runtime& rt, std::unique_ptr<rt::ByteStream> stream, clock::Instant started,
                 std::shared_ptr<void> permit, HubHandle handle, channel::OnEstablished on_established,
                 bool relayed = false);

}  // namespace vantor::session::hub
