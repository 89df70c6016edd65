#pragma once
// The hub task's own state and the operations that act on it. Included only by the
// hub's source files; nothing outside the hub task touches any of it.
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "protocol/session_frame.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "session/channel_task.hpp"
#include "session/hub.hpp"
#include "session/peer_session_set.hpp"
#include "session/registry.hpp"

namespace vantor::session::hub {

constexpr std::string_view LOG = "vantor_core::session::hub";

struct SessionEntry {
  explicit SessionEntry(channel::Channel ch) : channel(std::move(ch)) {}
  std::optional<std::uint64_t> pending_registration;
  channel::Channel channel;
  std::string peer_id;
  protocol::session::RecvBuffer recv;
  std::optional<SessionEndReason> close_reason;
  channel::OutSender io;
  noise::PublicKey remote_static{};
  channel::OnEstablished on_established;
  bool outbound = false;
  bool ik = true;
  bool relayed = false;
  bool established = false;
};

using ReplyOutcome = std::shared_ptr<rt::Reply<SendOutcome>>;

struct Hub {
  Hub(rt::Runtime& r, HubSetup setup) : rt(r), params(std::move(setup.params)), own_peer_id(std::move(setup.own_peer_id)),
                                         store(std::move(setup.store)), transfers(std::move(setup.transfers)),
                                         clock(std::move(setup.clock)) {}

  rt::Runtime& rt;
  LocalParams params;
  std::string own_peer_id;
  std::shared_ptr<engine::stores::HubStore> store;
  std::shared_ptr<TransferSlot> transfers;
  std::function<clock::Timestamp()> clock;
  std::shared_ptr<SessionEvents> events;
  std::shared_ptr<channel::TaskEvents> task_events;
  // The ends of sessions the hub closed itself; served ahead of task_events.
  std::shared_ptr<channel::TaskEvents> task_ended;
  std::deque<std::string> settle_queue;
  std::unordered_map<std::uint64_t, std::unique_ptr<SessionEntry>> sessions;
  std::unordered_map<std::string, PeerSessionSet> peer_sets;
  Registry registry;
  std::unordered_map<std::uint64_t, rt::Reply<bool>> cancel_signals;
  std::unordered_map<std::string, std::uint64_t> current;  // the session a peer's resync went over
  std::unordered_set<std::string> resync;
  std::uint64_t next_session_id = 0;
  HubHandle self;

  clock::Timestamp now() const { return clock ? clock() : clock::Timestamp::now(); }

  SessionEntry* find(std::uint64_t id) {
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second.get();
  }

  // Sends an event to the engine, waiting for room; dropped when nobody listens.
  boost::asio::awaitable<void> emit(SessionEvent event);

  // Session operations.
  SendOutcome queue_message(std::uint64_t sid, Message message, std::uint32_t stream_id, bool flag,
                            ReplyOutcome reply);
  SendOutcome send_on_session(std::uint64_t sid, std::uint32_t stream_id, Message message);
  void send_on_session_with_reply(std::uint64_t sid, std::uint32_t stream_id, bool flag, Message message,
                                  ReplyOutcome reply);
  void apply_actions(std::uint64_t sid, channel::Actions actions);
  void record_close(std::uint64_t sid, SessionEndReason reason, bool immediate);
  void close_session(std::uint64_t sid, std::uint32_t code);
  Result<StreamOpened, SendOutcome> open_transfer_stream(const std::string& peer_id,
                                                         protocol::session::TransferOffer offer);
  // Opens this device's next stream of the session and sends the offer on it.
  Result<StreamOpened, SendOutcome> offer_on_session(std::uint64_t sid, protocol::session::TransferOffer offer);
  std::set<TransferId> open_transfer_ids(const std::string& peer_id) const;
  std::optional<std::uint64_t> current_session_of(const std::string& peer_id) const;
  void cancel_registrations(const std::vector<std::uint64_t>& ids);
  std::vector<std::uint64_t> session_ids_of_peer(const std::string& peer_id) const;

  boost::asio::awaitable<void> handle_command(HubCommand& command);
};

// A store operation on the blocking pool, awaited in place.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> store_job(Hub& hub, F fn) {
  auto r = co_await rt::blocking(hub.rt, std::move(fn));
  if (!r) co_return unexpected(state::StateError::io_other("blocking task failed"));
  co_return std::move(*r);
}

boost::asio::awaitable<void> send_secrets_update(Hub& hub, std::string peer_id, std::uint64_t sid);
boost::asio::awaitable<void> on_session_event(Hub& hub, std::uint64_t sid, channel::Actions actions);
void refuse_stream(Hub& hub, std::uint64_t sid, std::unique_ptr<rt::ByteStream> stream, noise::Transport transport,
                   std::uint32_t code);
// What the hub awaits for every peer taken from its settle queue.
boost::asio::awaitable<void> settle_peer(Hub& hub, std::string peer_id);

}  // namespace vantor::session::hub
