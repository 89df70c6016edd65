// The hub's handle: every operation pushes one command without waiting; those that
// need an answer then await a one-shot reply. Also the dialer's handshake-and-attach
// step and the accept task.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "rt/channel.hpp"
#include "rt/on_strand.hpp"
#include "rt/oneshot.hpp"
#include "session/hub.hpp"

namespace vantor::session::hub {
namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// Counted from the start time handed in, not from the first handshake byte. If connecting took 6
// s, 9 s remain for the handshake.
constexpr auto SESSION_HANDSHAKE_TIMEOUT = std::chrono::seconds(15);

// Shared round trip of the operations that need an answer. Empty means that no answer can come:
// either the push failed or the reply was released unused. The callers turn both into HubGone.
template <class T, class Make>
awaitable<std::optional<T>> request(HubHandle& h, Make& make) {
  auto [reply, answer] = rt::oneshot<T>(h.executor());
  // Called exactly once, before the first suspension. That is why the callers' lambdas may capture
  // their parameters by reference and move out of them.
  HubCommand c = make(std::make_shared<rt::Reply<T>>(std::move(reply)));
  if (!h.push(std::move(c))) co_return std::nullopt;
  co_return co_await answer.get();
}

}  // namespace

rt::Executor HubHandle::executor() const { return commands_->executor(); }

// A default-made handle has no channel and reports false, just like a hub that no longer takes
// commands.
bool HubHandle::push(HubCommand command) { return commands_ && commands_->try_send(std::move(command)); }

awaitable<Result<DialTicket, SendOutcome>> HubHandle::query(std::string peer_id) {
  if (!commands_) co_return unexpected(SendOutcome::HubGone);
  using R = Result<TicketParts, SendOutcome>;
  // The peer id is copied here, unlike in the operations below, because the ticket still needs it
  // after the answer.
  auto make = [&](std::shared_ptr<rt::Reply<R>> r) -> HubCommand {
    return cmd::Query{peer_id, std::move(r)};
  };
  auto got = co_await request<R>(*this, make);
  // Two layers again: no answer at all means that the hub is gone, while an error inside the
  // answer is the hub's own refusal and is passed on.
  if (!got) co_return unexpected(SendOutcome::HubGone);
  if (!*got) co_return unexpected(got->error());
  co_return DialTicket(std::move(peer_id), *this, std::move(**got));
}

bool HubHandle::attach(cmd::Attach a) {
  HubCommand c = std::move(a);
  return push(std::move(c));
}

// Until the handshake has succeeded the ticket stays unconsumed, so after a failure its release
// still gives the registration back. The stream belongs to this call and closes with it unless the
// hub takes it over.
awaitable<Result<bool, DialFailure>> HubHandle::dial_session(DialTicket& ticket, std::unique_ptr<rt::ByteStream> stream,
                                                              clock::Instant started, bool relayed) {
  // A default-made or moved-from ticket has no cancel signal and cannot be dialed with.
  if (!commands_ || !identity_ || !ticket.parts_.cancel) co_return unexpected(DialFailure{DialFailure::Kind::HubGone, {}});
  // The handshake works on this reference. It stays valid because the owning pointer is not moved
  // until the race is over.
  rt::ByteStream& s = *stream;
  // A shared copy, so the signal lasts through the race whatever happens to the ticket.
  auto cancel = ticket.parts_.cancel;
  auto handshake = channel::handshake_initiator(s, identity_->static_private, ticket.static_key());
  // Named first: GCC 12 destroys temporaries inside a co_await operand twice. The
  // caller may be on any executor; the race runs on a strand of its own and ends by
  // its deadline at the latest.
  auto race = cancel->get() || std::move(handshake) || rt::sleep_until(started + SESSION_HANDSHAKE_TIMEOUT);
  auto raced = co_await rt::on_strand(std::move(race));
  // The index follows the order of the race: 0 cancelled, 1 handshake, 2 deadline. Only the fact
  // that the signal completed counts, its value is not looked at.
  if (raced.index() == 0) co_return unexpected(DialFailure{DialFailure::Kind::Cancelled, {}});
  if (raced.index() == 2) co_return unexpected(DialFailure{DialFailure::Kind::Deadline, {}});
  auto& outcome = std::get<1>(raced);
  if (!outcome) co_return unexpected(DialFailure{DialFailure::Kind::Handshake, std::move(outcome.error())});
  // Set before the Attach is sent. From here the hub looks after the registration, and a
  // ReleaseDial from the ticket's destructor would remove it while the new session still depends
  // on it.
  ticket.consumed_ = true;
  auto [reply, answer] = rt::oneshot<bool>(executor());
  cmd::Attach a;
  a.registration_id = ticket.registration_id();
  a.reply = std::make_shared<rt::Reply<bool>>(std::move(reply));
  a.peer_id = ticket.peer_id();
  a.started = started;
  a.outcome = std::move(*outcome);
  a.stream = std::move(stream);
  a.relayed = relayed;
  // On failure the command is released, and the stream with it. No answer would ever come, so this
  // returns without waiting.
  if (!attach(std::move(a))) co_return unexpected(DialFailure{DialFailure::Kind::HubGone, {}});
  // An empty answer means that the hub went away with the command unanswered. False is a real
  // answer: another dial of the same peer was chosen.
  auto entered = co_await answer.get();
  if (!entered) co_return unexpected(DialFailure{DialFailure::Kind::HubGone, {}});
  co_return *entered;
}

awaitable<SendOutcome> HubHandle::send_to_peer(std::string peer_id, Message message) {
  if (!commands_) co_return SendOutcome::HubGone;
  auto make = [&](std::shared_ptr<rt::Reply<SendOutcome>> r) -> HubCommand {
    return cmd::SendToPeer{std::move(peer_id), std::move(message), std::move(r)};
  };
  auto got = co_await request<SendOutcome>(*this, make);
  // Any outcome from the hub passes unchanged. HubGone stands in only where no answer came.
  co_return got.value_or(SendOutcome::HubGone);
}

awaitable<SendOutcome> HubHandle::send_on_session(std::uint64_t session_id, std::uint32_t stream_id, bool flag,
                                                  Message message) {
  if (!commands_) co_return SendOutcome::HubGone;
  auto make = [&](std::shared_ptr<rt::Reply<SendOutcome>> r) -> HubCommand {
    return cmd::SendOnSession{std::move(message), session_id, stream_id, flag, std::move(r)};
  };
  auto got = co_await request<SendOutcome>(*this, make);
  co_return got.value_or(SendOutcome::HubGone);
}

awaitable<Result<StreamOpened, SendOutcome>> HubHandle::open_transfer_stream(std::string peer_id,
                                                                             protocol::session::TransferOffer offer) {
  if (!commands_) co_return unexpected(SendOutcome::HubGone);
  using R = Result<StreamOpened, SendOutcome>;
  auto make = [&](std::shared_ptr<rt::Reply<R>> r) -> HubCommand {
    return cmd::OpenTransferStream{std::move(peer_id), std::move(offer), std::move(r)};
  };
  auto got = co_await request<R>(*this, make);
  if (!got) co_return unexpected(SendOutcome::HubGone);
  // The inner result already holds either the opened stream or the hub's reason, so it is handed
  // on whole.
  co_return std::move(*got);
}

// From here on the operations have no reply. Except for shutdown, the result of the push is
// dropped, so a caller does not learn that the hub was gone.
void HubHandle::offer_secrets_update(std::string peer_id) { push(cmd::OfferSecretsUpdate{std::move(peer_id)}); }
void HubHandle::resync_transfers(std::string peer_id) { push(cmd::ResyncTransfers{std::move(peer_id)}); }
void HubHandle::close_session(std::uint64_t session_id, std::uint32_t code) { push(cmd::CloseSession{session_id, code}); }
void HubHandle::close_peer(std::string peer_id, std::uint32_t code) { push(cmd::ClosePeer{std::move(peer_id), code}); }
void HubHandle::set_local_params(LocalParams params) { push(cmd::SetLocalParams{std::move(params)}); }
bool HubHandle::shutdown() { return push(cmd::Shutdown{}); }

// Moving leaves the registration id in the source, since it is a plain number. Clearing the live
// mark there keeps the old ticket from giving back a registration that now belongs to the new one.
DialTicket::DialTicket(DialTicket&& o) noexcept
    : peer_id_(std::move(o.peer_id_)), handle_(std::move(o.handle_)), parts_(std::move(o.parts_)),
      consumed_(o.consumed_), live_(o.live_) {
  o.live_ = false;
}

DialTicket& DialTicket::operator=(DialTicket&& o) noexcept {
  if (this != &o) {
    // Gives back the registration held so far, which would otherwise be overwritten and stay with
    // the hub.
    release();
    peer_id_ = std::move(o.peer_id_);
    handle_ = std::move(o.handle_);
    parts_ = std::move(o.parts_);
    consumed_ = o.consumed_;
    live_ = o.live_;
    o.live_ = false;
  }
  return *this;
}

// Can be called repeatedly: the first call clears the live mark, so the destructor after an
// explicit release sends nothing. A registration id of 0 marks a ticket that never had one.
void DialTicket::release() {
  if (live_ && !consumed_ && parts_.registration_id != 0)
    handle_.push(cmd::ReleaseDial{peer_id_, parts_.registration_id});  // a closed channel is ignored
  live_ = false;
}

void clipboard_request_task(rt::Runtime& rt, HubHandle handle, std::uint64_t session_id) {
  // The values are parameters and not captures. Parameters are kept in the coroutine's frame,
  // whereas captures would die with the lambda when this function returns, before the task is
  // done.
  auto body = [](HubHandle handle, std::uint64_t sid) -> awaitable<void> {
    Message too_large = protocol::session::ErrorMessage{6, false, std::nullopt};
    co_await handle.send_on_session(sid, 0, false, std::move(too_large));
  };
  asio::co_spawn(rt.executor(), body(std::move(handle), session_id), rt.supervised("clipboard_request"));
}

void accept_task(rt::Runtime& rt, std::unique_ptr<rt::ByteStream> stream, clock::Instant started,
                 std::shared_ptr<void> permit, HubHandle handle, channel::OnEstablished on_established,
                 bool relayed) {
  auto body = [](std::unique_ptr<rt::ByteStream> stream, clock::Instant started, std::shared_ptr<void> permit,
                 HubHandle handle, channel::OnEstablished on_established, bool relayed) -> awaitable<void> {
    // Failures and late handshakes end here silently: the peer only sees its stream end.
    rt::ByteStream& s = *stream;
    auto handshake = channel::handshake_responder(s, handle.identity().static_private);
    // On the strand this task was spawned on, so `||` is safe here.
    auto race = std::move(handshake) || rt::sleep_until(started + SESSION_HANDSHAKE_TIMEOUT);
    auto raced = co_await std::move(race);
    // Index 1 is the deadline. Returning here or below destroys the frame, which closes the stream
    // and frees the permit.
    if (raced.index() != 0) co_return;
    auto& outcome = std::get<0>(raced);
    if (!outcome) co_return;
    // Added before the outcome moves into the command. It travels with the session and is called
    // by session_up with the peer's id.
    outcome->on_established = std::move(on_established);
    // Peer id, registration and reply are left empty, which makes on_attach find the peer by its
    // static key.
    cmd::Attach a;
    a.started = started;
    a.outcome = std::move(*outcome);
    a.stream = std::move(stream);
    a.relayed = relayed;
    handle.attach(std::move(a));
    // Given back once the command has been pushed, so it covers the handshake and not the session
    // that follows.
    permit.reset();
  };
  // The strand of its own keeps the handshake and the timer from running at the same time, which
  // the race above relies on.
  asio::co_spawn(rt.make_strand(),
                 body(std::move(stream), started, std::move(permit), std::move(handle), std::move(on_established), relayed),
                 rt.supervised("session_accept"));
}

}  // namespace vantor::session::hub
