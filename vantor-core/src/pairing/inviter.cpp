/*
 * Runs one inviter session from admission to a stored peer. run_session() takes a slot, runs the
 * Noise handshake under one deadline and the rest under a second one. after_handshake() waits for
 * the joiner's proof, claims the invitation, reveals the nonce, runs the SAS exchange and commits
 * the peer. Sessions of the same invitation compete until the claim, and the losers are woken
 * through their inboxes.
 */
#include "pairing/inviter.hpp"

#include "clock/timestamp.hpp"
#include "crypto/pairing_proofs.hpp"
#include "pairing/exchange.hpp"
#include "pairing/handshake.hpp"
#include "pairing/within.hpp"
#include "text/normalize.hpp"

namespace vantor::pairing::inviter {
namespace {

namespace asio = boost::asio;
namespace ps = protocol::session;
namespace pm = engine::pairing_mgr;
using asio::awaitable;
using link::LinkEvent;
using protocol::ErrorCode;
using rt::Clock;

struct Handshaken {
  std::unique_ptr<rt::ByteStream> stream;
  std::optional<handshake::ResponderResult> result;
};

// Takes ownership of the stream and identity because respond() holds references to them; the
// stream comes back with the result so the session can go on using it.
awaitable<Handshaken> handshake_task(std::unique_ptr<rt::ByteStream> stream, std::shared_ptr<const pm::Identity> id) {
  auto r = co_await handshake::respond(*stream, id->private_key);
  co_return Handshaken{std::move(stream), std::move(r)};
}

struct AfterInputs {
  std::unique_ptr<rt::ByteStream> stream;
  handshake::ResponderResult hs;
  pm::Admission admission;
  std::shared_ptr<pm::Invitation> invitation;
  std::shared_ptr<std::atomic<bool>> invitation_claimed;
  std::function<void()> bound_hook;
  pm::SasHook sas_hook;
  std::optional<pm::SourceIp> source;
  rt::Runtime* rt = nullptr;
  Clock::time_point started;
};

awaitable<SessionOutcome> after_handshake(AfterInputs in) {
  auto& inv = *in.invitation;
  // A copy, since the invitation's settings are shared by its sessions and the role and start time
  // belong to this one.
  auto settings = inv.settings;
  settings.responder = true;
  settings.start = in.started;
  auto l = co_await link::PairingLink::open(std::move(in.stream), std::move(in.hs.transport), settings);

  std::optional<Clock::time_point> extra;
  std::optional<ps::PairingProof> proof;
  while (!proof) {
    auto ev = co_await l->recv(extra, in.admission.changed.get());
    switch (ev.kind) {
      // The proof timeout starts when the link is established, not when the session began; until
      // then no extra deadline is passed.
      case LinkEvent::Kind::Established: extra = Clock::now() + PAIRING_PROOF_TIMEOUT; continue;
      case LinkEvent::Kind::Woken:
        // Status leaves open only once, so a wake-up means either that another session claimed the
        // invitation or that it was cancelled.
        if (inv.status() == pm::InvitationStatus::claimed) {
          co_await l->abort(ErrorCode::PairingConsumed);
          co_return unexpected(PairingError(PairingError::Kind::CapabilityConsumed));
        }
        co_await l->close();
        co_return unexpected(PairingError(PairingError::Kind::Cancelled));
      case LinkEvent::Kind::Message:
        if (auto* p = std::get_if<ps::PairingProof>(&*ev.message)) {
          proof.emplace(std::move(*p));
          continue;
        }
        co_await l->abort(ErrorCode::ProtocolViolation);
        co_return unexpected(PairingError::aborted(ErrorCode::ProtocolViolation));
      default: co_return unexpected(co_await exchange::step(*l, std::move(ev)));
    }
  }

  // The proof is checked against this handshake's hash, so one made for another handshake does not
  // verify here.
  if (!crypto::verify_cap_proof(inv.pair_proof_key.reveal(), in.hs.handshake_hash, proof->proof.reveal())) {
    // Counts against the source at its next admission; the invitation itself stays open for
    // others.
    pm::note_invalid_proof(inv, in.source, Clock::now());
    co_await l->abort(ErrorCode::PairingProofInvalid);
    co_return unexpected(PairingError::aborted(ErrorCode::PairingProofInvalid));
  }
  // Claimed only after a valid proof, so a wrong one cannot use up the invitation. Two sessions
  // may both get this far; the mutex lets one through and the other gets CapabilityConsumed.
  if (auto claim = pm::claim_invitation(inv, Clock::now()); !claim) {
    if (claim.error().kind() == PairingError::Kind::CapabilityConsumed) {
      co_await l->abort(ErrorCode::PairingConsumed);
    } else {
      co_await l->close();
    }
    co_return unexpected(std::move(claim).error());
  }
  in.invitation_claimed->store(true);
  if (in.bound_hook) in.bound_hook();
  // Frees the slot now instead of holding it while the users compare digits. Earlier exits free it
  // through the guard's destructor.
  in.admission.guard.release();
  ps::SasReveal reveal;
  // The nonce behind the commitment in message 2 leaves only now, after the joiner's nonce has
  // been received and its proof accepted.
  std::copy(in.hs.inviter_nonce.reveal().begin(), in.hs.inviter_nonce.reveal().end(), reveal.value.begin());
  ps::Message reveal_msg(std::move(reveal));
  if (!co_await l->send(std::move(reveal_msg))) {
    co_await l->close();
    co_return unexpected(PairingError(PairingError::Kind::Interrupted));
  }

  auto digits = crypto::sas_digits(in.hs.handshake_hash, in.hs.joiner_nonce.reveal(), in.hs.inviter_nonce.reveal());
  // The SAS decision window is counted from here, after the reveal has been sent.
  const auto start = Clock::now();
  auto own_name = text::normalize_optional(std::optional<std::string_view>(inv.settings.name));
  exchange::RunInputs run{*l,        std::move(digits), own_name, start, *in.rt, inv.store, in.hs.joiner_static,
                          proof->name, in.sas_hook,     exchange::Role::inviter};
  auto secrets = co_await exchange::run(std::move(run));
  // run() has already ended the link on an error, so there is nothing to close.
  if (!secrets) co_return unexpected(std::move(secrets).error());

  PairedPeer peer;
  peer.display_name = proof->name;
  peer.static_public = in.hs.joiner_static;
  peer.discovery_secret = secrets->discovery_secret;
  peer.relay_rendezvous_key = secrets->relay_rendezvous_key;
  // Capped before the cast, because a larger unsigned value would not fit the signed timestamp.
  const auto paired_at = static_cast<std::int64_t>(std::min<std::uint64_t>(clock::now_unix_ms(), INT64_MAX));
  // The link stays open during the commit so that a store failure can still be reported to the
  // joiner as StorageFailure.
  auto id = co_await sqlite_store::commit_paired_peer(*in.rt, inv.store, std::move(peer), paired_at, std::nullopt);
  if (!id) {
    co_await l->abort(ErrorCode::StorageFailure);
    co_return unexpected(PairingError::other(std::move(id).error()));
  }
  co_await l->close();
  NewPeer out;
  out.peer_id = std::move(*id);
  // Falls back to the name as received when normalizing yields none.
  out.name = text::normalize_optional(std::optional<std::string_view>(proof->name)).value_or(proof->name);
  out.static_key = in.hs.joiner_static;
  co_return out;
}

}  // namespace

awaitable<SessionOutcome> run_session(SessionInputs in) {
  // Admission comes before the handshake, so sources over their limit are turned away before the
  // key exchange. The slot is held from here on.
  auto admission = pm::admit_attempt(in.invitation, in.source, Clock::now());
  if (!admission) co_return unexpected(std::move(admission).error());

  auto hs_task = handshake_task(std::move(in.stream), in.invitation->identity);
  // Counted from in.started, so time spent before this call uses up part of the allowance. An
  // empty outer value means the deadline passed; an empty inner result means the handshake failed.
  auto hs = co_await within(std::move(hs_task), in.started + PAIRING_HANDSHAKE_TIMEOUT, "pairing inviter handshake");
  if (!hs) co_return unexpected(PairingError(PairingError::Kind::TimedOut));
  if (!hs->result) co_return unexpected(PairingError(PairingError::Kind::Interrupted));

  // The refusal is sent over the finished transport, which is why the handshake runs even for an
  // invitation already claimed.
  if (admission->claimed_at_admission) {
    auto settings = in.invitation->settings;
    settings.responder = true;
    settings.start = in.started;
    co_await link::PairingLink::refuse(std::move(hs->stream), std::move(hs->result->transport), settings,
                                       ErrorCode::PairingConsumed);
    co_return unexpected(PairingError(PairingError::Kind::CapabilityConsumed));
  }

  // Moves the guard along with the rest, so the slot now lives and ends with after_handshake().
  AfterInputs after{std::move(hs->stream), std::move(*hs->result), std::move(*admission), in.invitation,          in.invitation_claimed, in.bound_hook,        in.sas_hook,
                    in.source,              in.rt,                 in.started};
  // A fresh limit that covers the proof, both user decisions, the secrets and the commit together,
  // on top of the shorter waits inside.
  const auto limit = Clock::now() + PAIRING_EXCHANGE_TIMEOUT;
  auto after_task = after_handshake(std::move(after));
  auto outcome = co_await within(std::move(after_task), limit, "pairing inviter session");
  if (!outcome) co_return unexpected(PairingError(PairingError::Kind::TimedOut));
  co_return std::move(*outcome);
}

}  // namespace vantor::pairing::inviter
