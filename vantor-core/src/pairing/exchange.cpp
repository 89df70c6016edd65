/*
 * Runs the SAS decision and the swap of secrets as one loop over link events. The user's decision
 * comes from a spawned task through a small inbox, so the same recv() call wakes for either the
 * local user or the peer. Two Decision values and a sent flag hold the progress: whichever
 * acceptance comes second triggers the sending of our secrets, and the peer's secrets end the
 * loop. Events that end the conversation go through step(), which ends the link and picks the
 * error.
 */
#include "pairing/exchange.hpp"

#include <boost/asio/this_coro.hpp>

#include "pairing/own_secrets.hpp"
#include "rt/task.hpp"
#include "text/normalize.hpp"

namespace vantor::pairing::exchange {
namespace {

namespace asio = boost::asio;
namespace ps = protocol::session;
using asio::awaitable;
using protocol::ErrorCode;
using link::LinkEvent;

enum class Decision : std::uint8_t { undecided, accepted, rejected };

// The arguments are taken by value so that the coroutine owns them while the hook waits for the
// user. The answer travels as one byte, 1 for accepted and 0 for rejected.
awaitable<void> decide(engine::pairing_mgr::SasHook hook, engine::pairing_mgr::RemoteInfo remote,
                       std::shared_ptr<link::WakeInbox> out) {
  const bool accepted = co_await hook(std::move(remote));
  std::uint8_t v = accepted ? 1 : 0;
  (void)out->try_send(std::move(v));  // run() may be gone; then nobody waits for it
}

// Aborts the decision task on every way out of run().
struct TaskGuard {
  rt::TaskHandle task;
  ~TaskGuard() { task.abort(); }
};

}  // namespace

// The error depends on who ended the link. A peer's fatal error or refusal keeps the peer's
// number, a local end with the Timeout code becomes TimedOut, and another local code becomes
// Aborted with that code.
awaitable<PairingError> step(link::PairingLink& l, LinkEvent event) {
  using K = LinkEvent::Kind;
  using R = session::channel::SessionEndReason::Kind;
  switch (event.kind) {
    case K::Closed: {
      co_await l.close();
      switch (event.reason.kind) {
        case R::PeerFatal:
        case R::Refused: co_return PairingError::peer_error(event.reason.code);
        case R::Local:
          if (event.reason.code == ErrorCode::Timeout) co_return PairingError::Kind::TimedOut;
          co_return PairingError::aborted(ErrorCode::from_u16(event.reason.code));
        default: co_return PairingError::Kind::TimedOut;
      }
    }
    case K::Ended:
    case K::Failed: co_await l.close(); co_return PairingError::Kind::Interrupted;
    case K::TimedOut: co_await l.abort(ErrorCode::Timeout); co_return PairingError::Kind::TimedOut;
    // Reached by event kinds the caller did not expect, such as Established arriving inside run().
    default: co_await l.close(); co_return PairingError::aborted(ErrorCode::ProtocolViolation);
  }
}

awaitable<Result<PeerSecrets, PairingError>> run(RunInputs in) {
  auto& l = in.link;
  // One window covers both decisions and is not restarted: if the local user accepts after 100 s,
  // the peer has 20 s left.
  const auto deadline = in.start + SAS_DECISION_WINDOW;
  auto ex = co_await asio::this_coro::executor;
  auto decisions = link::WakeInbox::bounded(ex, 1);
  engine::pairing_mgr::RemoteInfo remote;
  remote.sas = in.digits;
  remote.name = text::normalize_optional(in.remote_name);
  remote.static_key = in.remote_key;
  // The guard lives as long as this coroutine's frame, so a rejection by the peer or a timeout
  // also stops a hook that is still waiting for the user.
  TaskGuard guard{rt::spawn(ex, decide(in.sas_hook, std::move(remote), decisions), "pairing sas decision")};

  Decision local = Decision::undecided, peer = Decision::undecided;
  bool secrets_sent = false;
  std::optional<store::SecretKey32> own_rendezvous;

  // Sends our secrets; an error when the store or the link let us down.
  auto send_secrets = [&]() -> awaitable<std::optional<PairingError>> {
    auto own = co_await own_secrets(in.rt, in.own_name, in.store,
                                    in.role == Role::joiner ? PeerSuppliesRelay::yes : PeerSuppliesRelay::no);
    if (!own) {
      co_await l.abort(ErrorCode::StorageFailure);
      co_return PairingError::other(std::move(own).error());
    }
    ps::PairingSecrets msg;
    msg.discovery_secret = own->first.discovery_secret;
    // What goes into the message must match shape_ok on the other side: the inviter has to send a
    // rendezvous key, and the joiner must send no key, relay or name.
    if (own->first.relay_rendezvous_key) msg.rendezvous_key = *own->first.relay_rendezvous_key;
    if (own->first.shared_relay)
      msg.relay = ps::RelayConfig{own->first.shared_relay->url, own->first.shared_relay->token.clone()};
    msg.display_name = own->first.name;
    // Kept because the joiner's message carries no rendezvous key; the inviter puts this one into
    // its own result.
    own_rendezvous = std::move(own->second);
    ps::Message m(std::move(msg));
    auto sent = co_await l.send(std::move(m));
    if (!sent) {
      co_await l.close();
      co_return PairingError::Kind::Interrupted;
    }
    secrets_sent = true;
    co_return std::nullopt;
  };

  for (;;) {
    std::optional<rt::Clock::time_point> until;
    // Once both sides have accepted, the decision window no longer applies, and recv() gets no
    // deadline from here while the peer's secrets are awaited.
    if (!(local == Decision::accepted && peer == Decision::accepted)) until = deadline;
    // The inbox is watched only until the local decision is known.
    auto ev = co_await l.recv(until, local == Decision::undecided ? decisions.get() : nullptr);

    if (ev.kind == LinkEvent::Kind::Woken) {
      const bool a = ev.woken != 0;
      local = a ? Decision::accepted : Decision::rejected;
      // A rejection is sent too, before the link is closed, so the peer learns the reason.
      ps::Message m(ps::SasDecision{a});
      auto sent = co_await l.send(std::move(m));
      if (!sent) {
        co_await l.close();
        co_return unexpected(PairingError(PairingError::Kind::Interrupted));
      }
      if (!a) {
        co_await l.close();
        co_return unexpected(PairingError(PairingError::Kind::SasRejectedLocally));
      }
      // The peer accepted first, so our acceptance completes the pair. In the opposite order the
      // SasDecision branch below sends the secrets.
      if (peer == Decision::accepted && !secrets_sent) {
        if (auto e = co_await send_secrets()) co_return unexpected(std::move(*e));
      }
      continue;
    }
    if (ev.kind != LinkEvent::Kind::Message) co_return unexpected(co_await step(l, std::move(ev)));

    auto& msg = *ev.message;
    if (auto* d = std::get_if<ps::SasDecision>(&msg)) {
      // A peer decides once; a second decision is refused even if it repeats the first.
      if (peer != Decision::undecided) {
        co_await l.abort(ErrorCode::ProtocolViolation);
        co_return unexpected(PairingError::aborted(ErrorCode::ProtocolViolation));
      }
      peer = d->accepted ? Decision::accepted : Decision::rejected;
      if (!d->accepted) {
        co_await l.abort(ErrorCode::SasRejected);
        co_return unexpected(PairingError(PairingError::Kind::SasRejectedByPeer));
      }
      if (local == Decision::accepted && !secrets_sent) {
        if (auto e = co_await send_secrets()) co_return unexpected(std::move(*e));
      }
      continue;
    }
    if (auto* s = std::get_if<ps::PairingSecrets>(&msg)) {
      const bool both = local == Decision::accepted && peer == Decision::accepted;
      const bool shape_ok = in.role == Role::joiner ? s->rendezvous_key.has_value()
                                                    : !s->rendezvous_key && !s->relay && !s->display_name;
      // A peer that keeps the order passes this check: its acceptance arrives before its secrets,
      // and that acceptance makes us send ours before the next recv().
      if (!both || !secrets_sent || !shape_ok || (in.role == Role::inviter && !own_rendezvous)) {
        co_await l.abort(ErrorCode::ProtocolViolation);
        co_return unexpected(PairingError::aborted(ErrorCode::ProtocolViolation));
      }
      PeerSecrets out;
      out.discovery_secret = s->discovery_secret;
      if (in.role == Role::joiner) {
        out.relay_rendezvous_key = *s->rendezvous_key;
        if (s->relay) out.supplied_relay = SuppliedRelay{s->relay->url, s->relay->token.clone()};
        out.name = s->display_name;
      } else {
        out.relay_rendezvous_key = *own_rendezvous;
      }
      co_return out;
    }
    co_await l.abort(ErrorCode::ProtocolViolation);
    co_return unexpected(PairingError::aborted(ErrorCode::ProtocolViolation));
  }
}

}  // namespace vantor::pairing::exchange
