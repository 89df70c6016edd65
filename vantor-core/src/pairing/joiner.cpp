/*
 * Turns a pairing link into a stored peer. join_direct and join_via_relay each bring up a byte
 * stream and give it to join, which runs handshake_task and then run_joiner, each under its own
 * deadline. Attempts share one winner through a claim callback handed to the handshake, and the
 * claim decides how a failure counts: before it, the attempt comes back without an error; after
 * it, the result is Failed and carries the error. The context is shared read-only, while the
 * stream moves from step to step with one owner at a time.
 */
#include "pairing/joiner.hpp"

#include "clock/timestamp.hpp"
#include "crypto/derive.hpp"
#include "crypto/pairing_proofs.hpp"
#include "pairing/exchange.hpp"
#include "pairing/within.hpp"
#include "relay_client/connect.hpp"
#include "text/normalize.hpp"
#include "transport/quic.hpp"
#include "transport/ws_stream.hpp"
#include "util/log.hpp"

namespace vantor::pairing::joiner {
namespace {

namespace asio = boost::asio;
namespace ps = protocol::session;
using asio::awaitable;
using link::LinkEvent;
using protocol::ErrorCode;
using rt::Clock;
using JoinResult = Result<JoinedPeer, PairingError>;

constexpr std::string_view NET_LOG = "vantor_core::engine::net";
constexpr std::uint8_t SUPPORTED_MAJORS[] = {1};

JoinResult fail(PairingError::Kind k) { return unexpected(PairingError(k)); }

// The outcome is an index into NAMES, so it has to stay within 0 to 3: passing 1 logs "timeout". A
// negative elapsed time is logged as 0 because the field is unsigned.
void direct_attempt_event(std::uint8_t outcome, std::uint64_t index, Clock::time_point began) {
  static constexpr const char* NAMES[] = {"connected", "timeout", "connect_error", "handshake_error"};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  log::debug(NET_LOG, "direct attempt",
             {{"path", "pair"}, {"outcome", NAMES[outcome]}, {"index", index}, {"elapsed_ms", static_cast<std::uint64_t>(ms < 0 ? 0 : ms)}});
}

// Hands the stream back beside the result, because the initiator only borrows it and the session
// has to go on over the same stream.
struct Handshaken {
  std::unique_ptr<rt::ByteStream> stream;
  Result<handshake::HandshakeResult, handshake::InitiatorFailure> result;
};

awaitable<Handshaken> handshake_task(std::unique_ptr<rt::ByteStream> stream, std::shared_ptr<const JoinContext> ctx,
                                     std::function<bool()> claim, std::shared_ptr<std::atomic<bool>> claimed) {
  handshake::InitiatorInputs in;
  in.expected_inviter = ctx->link.pk;
  in.claim = std::move(claim);
  // The used-code record is keyed by this hash, so the capability itself is not passed to the
  // store.
  auto cap_hash = crypto::blake2s({ByteView(ctx->link.cap.reveal())});
  // The captures live in the function object, not in the coroutine frame it starts, so the object
  // must outlive the await of its call. Moving it into the initiator's inputs keeps it there.
  in.consume_code = [ctx, cap_hash]() -> awaitable<store::DbResult<bool>> {
    const auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(clock::now_unix_ms(), INT64_MAX));
    // Saturating add: with now at 1000 the record expires at 181000, and a now within 180000 of
    // INT64_MAX gives INT64_MAX instead of a signed overflow.
    const auto expires = now > INT64_MAX - PAIRING_CAPABILITY_TTL_MS ? INT64_MAX : now + PAIRING_CAPABILITY_TTL_MS;
    co_return co_await sqlite_store::consume_pairing_code(*ctx->rt, ctx->store, cap_hash, now, expires);
  };
  // Written straight through: when the deadline aborts this task the flag must already
  // say whether the claim went through.
  auto r = co_await handshake::initiator(*stream, ctx->identity->private_key, std::move(in), *claimed);
  co_return Handshaken{std::move(stream), std::move(r)};
}

}  // namespace

// Runs the session in a fixed order: key check, channel established, our proof, the inviter's
// nonce, the SAS digits and secrets, then the store. The receives here pass no deadline of their
// own; the limit that join puts around the whole coroutine bounds them.
awaitable<JoinResult> run_joiner(std::unique_ptr<rt::ByteStream> stream, handshake::HandshakeResult hs,
                                 Clock::time_point handshake_start, std::shared_ptr<const JoinContext> ctx) {
  const auto& uri = ctx->link;
  // The link's key is the one our user was given, so another static key ends the attempt before a
  // channel exists. Without a commitment the later nonce could not be checked, so that ends it
  // too.
  if (hs.inviter_static != uri.pk || !hs.commitment) co_return fail(PairingError::Kind::Interrupted);
  auto settings = ctx->settings;
  settings.responder = false;
  settings.start = handshake_start;
  auto l = co_await link::PairingLink::open(std::move(stream), std::move(hs.transport), settings);

  // Nothing may be sent or accepted before Established. A message that comes earlier is a protocol
  // violation, and whatever else arrives is turned into an error by exchange::step.
  for (bool established = false; !established;) {
    auto ev = co_await l->recv(std::nullopt);
    if (ev.kind == LinkEvent::Kind::Established) {
      established = true;
    } else if (ev.kind == LinkEvent::Kind::Message) {
      co_await l->abort(ErrorCode::ProtocolViolation);
      co_return unexpected(PairingError::aborted(ErrorCode::ProtocolViolation));
    } else {
      co_return unexpected(co_await exchange::step(*l, std::move(ev)));
    }
  }

  {
    // The inner scope ends the proof key's life as soon as the proof is sent.
    auto key = crypto::pair_proof_key(uri.cap.reveal());
    ps::PairingProof proof;
    // The proof covers the handshake hash, so one made for this handshake does not fit another.
    proof.proof = crypto::cap_proof(key.reveal(), hs.handshake_hash);
    proof.name = text::normalize_optional(std::optional<std::string_view>(ctx->settings.name)).value_or(ctx->settings.name);
    ps::Message m(std::move(proof));
    auto sent = co_await l->send(std::move(m));
    // A good result from send only means the channel accepted the message. A failed write shows in
    // failed(), so both have to be asked.
    if (!sent || l->failed()) {
      co_await l->close();
      co_return fail(PairingError::Kind::Interrupted);
    }
  }

  ps::Hash32 ni{};
  Clock::time_point t0;
  for (bool revealed = false; !revealed;) {
    auto ev = co_await l->recv(std::nullopt);
    if (ev.kind == LinkEvent::Kind::Message) {
      if (auto* r = std::get_if<ps::SasReveal>(&*ev.message)) {
        // Taken the moment the reveal arrives, before the commitment check and the digits, and
        // handed to exchange::run as the start of its timing.
        t0 = Clock::now();
        ni = r->value;
        revealed = true;
        continue;
      }
      co_await l->abort(ErrorCode::ProtocolViolation);
      co_return unexpected(PairingError::aborted(ErrorCode::ProtocolViolation));
    }
    co_return unexpected(co_await exchange::step(*l, std::move(ev)));
  }
  // Must come before the digits are derived. The digits depend on this nonce, so an inviter free
  // to pick it late could steer them; the commitment from the handshake pins it.
  if (!crypto::verify_sas_commit(*hs.commitment, ni)) {
    wipe(ni);
    co_await l->abort(ErrorCode::PairingCommitMismatch);
    co_return unexpected(PairingError::aborted(ErrorCode::PairingCommitMismatch));
  }
  auto digits = crypto::sas_digits(hs.handshake_hash, hs.joiner_nonce.reveal(), ni);
  // The digits are made, so the nonce has no further use; the mismatch path above wipes it as
  // well.
  wipe(ni);

  // The inputs refer to the link rather than own it, so l has to stay alive in this frame until
  // run returns.
  exchange::RunInputs run{*l,        std::move(digits), std::nullopt, t0,        *ctx->rt, ctx->store, uri.pk,
                          uri.name, ctx->sas_hook,     exchange::Role::joiner};
  auto secrets = co_await exchange::run(std::move(run));
  if (!secrets) co_return unexpected(std::move(secrets).error());

  const auto peer_id = crypto::peer_id(uri.pk);
  PairedPeer peer;
  // Name order: the one from the exchange, then the one in the link, then the first 8 characters
  // of the peer id. A name that cannot be normalized is kept as it came.
  auto chosen = secrets->name ? secrets->name : uri.name;
  peer.display_name = chosen ? text::normalize_optional(std::optional<std::string_view>(*chosen)).value_or(*chosen)
                             : peer_id.substr(0, 8);
  for (const auto& a : uri.addrs) peer.addresses.push_back(a.to_string());
  if (secrets->supplied_relay) peer.supplied_relay = std::move(secrets->supplied_relay);
  peer.static_public = uri.pk;
  peer.discovery_secret = secrets->discovery_secret;
  peer.relay_rendezvous_key = secrets->relay_rendezvous_key;
  // Copied now because peer is moved into the store call, and the result still needs the name.
  const std::string name = peer.display_name;
  const auto paired_at = static_cast<std::int64_t>(std::min<std::uint64_t>(clock::now_unix_ms(), INT64_MAX));
  auto id = co_await sqlite_store::commit_paired_peer(*ctx->rt, ctx->store, std::move(peer), paired_at, uri.platform);
  // The commit comes before the close so that the link is still open here and the inviter can be
  // told that storing failed.
  if (!id) {
    co_await l->abort(ErrorCode::StorageFailure);
    co_return unexpected(PairingError::other(std::move(id).error()));
  }
  co_await l->close();
  JoinedPeer out;
  out.peer_id = std::move(*id);
  out.name = name;
  out.static_key = uri.pk;
  co_return out;
}

// Maps each way the handshake can end to what the attempt should report. NoAuthenticatedAnswer is
// the one kind the callers treat as a mere miss; they pass the others on as a failure of the
// pairing.
awaitable<JoinResult> join(std::unique_ptr<rt::ByteStream> stream, std::shared_ptr<const JoinContext> ctx,
                           std::function<bool()> claim, Clock::time_point handshake_start) {
  using Stage = handshake::InitiatorFailure::Stage;
  // Shared with the handshake task, so it can still be read after the deadline has aborted that
  // task.
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  auto hs_task = handshake_task(std::move(stream), ctx, std::move(claim), claimed);
  auto hs = co_await within(std::move(hs_task), handshake_start + PAIRING_HANDSHAKE_TIMEOUT, "pairing join handshake");
  // A timeout alone does not tell how far the handshake got. With the flag set the race was
  // already claimed, so the attempt counts as interrupted rather than unanswered.
  if (!hs) co_return fail(claimed->load() ? PairingError::Kind::Interrupted : PairingError::Kind::NoAuthenticatedAnswer);
  if (!hs->result) {
    auto& f = hs->result.error();
    // Every case has to return, because past this switch the result is used as a success.
    switch (f.stage) {
      case Stage::BeforeClaim:
      case Stage::ClaimRefused: co_return fail(PairingError::Kind::NoAuthenticatedAnswer);
      case Stage::CodeUsed: co_return fail(PairingError::Kind::CodeAlreadyUsed);
      case Stage::Store: co_return unexpected(PairingError::other(std::move(*f.store)));
      case Stage::AfterClaim: co_return fail(PairingError::Kind::Interrupted);
    }
  }
  auto session = run_joiner(std::move(hs->stream), std::move(*hs->result), handshake_start, ctx);
  // The session gets a fresh 180 seconds from here: after a handshake of 10 seconds it may run
  // until 190 seconds after the start.
  auto out = co_await within(std::move(session), Clock::now() + PAIRING_EXCHANGE_TIMEOUT, "pairing joiner session");
  if (!out) co_return fail(PairingError::Kind::TimedOut);
  co_return std::move(*out);
}

rt::Clock::duration connect_limit(const SocketAddr& a) {
  const auto& ip = a.ip;
  bool local = false;
  if (a.is_v6) {
    local = (ip[0] & 0xfe) == 0xfc;
  } else {
    local = ip[0] == 10 || (ip[0] == 100 && ip[1] >= 64 && ip[1] <= 127) || (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) ||
            (ip[0] == 192 && ip[1] == 168);
  }
  return local ? rt::Clock::duration(DIRECT_CONNECT_TIMEOUT_LOCAL) : rt::Clock::duration(DIRECT_CONNECT_TIMEOUT);
}

// An invalid URL has no class and gives nullopt. HTTP status 401 means a refused token, while
// another status such as 503 counts as unreachable.
std::optional<race::RelayClass> relay_class_of(const relay_client::RelayError& e) {
  using K = relay_client::RelayError::Kind;
  using C = race::RelayClass;
  using RC = protocol::relay::RelayErrorCode;
  switch (e.kind) {
    case K::InvalidUrl: return std::nullopt;
    case K::Unreachable: return C::unreachable;
    case K::Tls: return C::tls_failure;
    case K::HttpStatus: return e.number == 401 ? C::token_refused : C::unreachable;
    case K::Relay:
      if (e.code == RC::unauthorized) return C::token_refused;
      if (e.code == RC::not_found) return C::not_found;
      if (e.code == RC::timeout) return C::timeout;
      return C::relay_error;
    case K::Protocol: return C::relay_error;
    case K::Timeout: return C::timeout;
    case K::Closed: return C::unreachable;
    case K::ClosedWithCode: return C::relay_error;
    case K::Random: return C::unreachable;
  }
  return C::relay_error;
}

namespace {
// An empty stream means the connect failed. The deadline wrapper adds its own empty state for a
// timeout, which keeps the two outcomes apart in the log.
struct Connected {
  std::optional<transport::quic::QuicStream> stream;
};
awaitable<Connected> connect_task(SocketAddr a) {
  auto s = co_await transport::quic::connect(a);
  Connected out;
  if (s) out.stream.emplace(std::move(*s));
  co_return out;
}
}  // namespace

// Returns the default result for a timeout, a failed connect, no free slot or no authenticated
// answer. The index only labels log lines; the id is what goes into the claim.
awaitable<race::AttemptResult> join_direct(SocketAddr address, std::uint64_t index, std::uint64_t id,
                                           std::shared_ptr<const JoinContext> ctx,
                                           std::shared_ptr<race::HandshakeSlots> slots,
                                           std::shared_ptr<race::Winner> winner) {
  using R = race::AttemptResult;
  const auto began = Clock::now();
  R out;
  auto task = connect_task(address);
  auto conn = co_await within(std::move(task), began + connect_limit(address), "pairing direct connect");
  if (!conn) {
    direct_attempt_event(1, index, began);
    co_return out;
  }
  if (!conn->stream) {
    direct_attempt_event(2, index, began);
    co_return out;
  }
  // Asked for only once a connection stands, so slow connects take no slot. There is no waiting:
  // with none free the attempt gives up.
  if (!slots->try_acquire()) {
    direct_attempt_event(2, index, began);
    co_return out;  // the connection closes with its stream here
  }
  // Lives in this frame, so it spans the handshake and the whole session after it.
  race::SlotHold hold(slots);
  std::function<bool()> claim = [winner, id, bind = ctx->bind] { return race::claim(race::Claim{winner, bind, id}); };
  std::unique_ptr<rt::ByteStream> stream = std::make_unique<transport::quic::QuicStream>(std::move(*conn->stream));
  // The handshake clock starts now, so time spent connecting does not shorten its 15 seconds.
  auto joined = co_await join(std::move(stream), ctx, std::move(claim), Clock::now());
  if (joined) {
    direct_attempt_event(0, index, began);
    out.kind = R::Kind::Joined;
    out.joined = race::Joined{joined->peer_id, address};
    co_return out;
  }
  // A refused claim lands here too, so losing the race to another attempt is no failure of the
  // join.
  if (joined.error().kind() == PairingError::Kind::NoAuthenticatedAnswer) {
    direct_attempt_event(3, index, began);
    co_return out;
  }
  out.kind = R::Kind::Failed;
  out.error = std::move(joined).error();
  co_return out;
}

// Reaches the inviter through the link's relay. Without a relay in the link or TLS settings it
// returns the default result with no relay class.
awaitable<race::AttemptResult> join_via_relay(std::uint64_t id, std::shared_ptr<const JoinContext> ctx,
                                              std::shared_ptr<race::Winner> winner) {
  using R = race::AttemptResult;
  R out;
  if (!ctx->link.relay || !ctx->relay_tls) co_return out;
  relay_client::RelayError last = relay_client::RelayError::Relay(protocol::relay::RelayErrorCode::not_found);
  std::optional<relay_client::RelayConnection> conn;
  for (const auto major : SUPPORTED_MAJORS) {
    // The rendezvous id depends on the major, so each major tried needs its own id and its own
    // connection.
    auto rid = crypto::pair_rendezvous(ctx->link.cap.reveal(), major);
    if (!rid) co_return out;
    relay_client::RelayTarget target{*ctx->link.relay, std::nullopt};
    const std::vector<std::string> protocols{"vantor.v" + std::to_string(major)};
    auto c = co_await relay_client::connect::connect(*ctx->relay_tls, target, protocols, relay_client::SendToken::no);
    if (!c) {
      last = std::move(c).error();
    } else {
      protocol::relay::RelayMessage join_msg = protocol::relay::JoinSlot{protocol::relay::Token(ByteView(*rid))};
      auto sent = co_await relay_client::connect::request(c->stream, join_msg);
      if (sent) sent = co_await relay_client::connect::expect_message(c->stream, PAIRING_RENDEZVOUS_TIMEOUT);
      if (sent) {
        conn.emplace(std::move(*c));
        break;
      }
      last = std::move(sent).error();
    }
    const bool not_found = last.kind == relay_client::RelayError::Kind::Relay &&
                           last.code == protocol::relay::RelayErrorCode::not_found;
    // Only not_found is a reason to try the next major, since the inviter may wait under another
    // id. After any other error the loop stops and that error is the one reported.
    if (!not_found) break;
  }
  if (!conn) {
    out.relay_class = relay_class_of(last);
    co_return out;
  }
  // Taken after the wait for the inviter, which may last 15 seconds by itself, so the handshake
  // keeps its full time.
  const auto start = Clock::now();
  std::unique_ptr<rt::ByteStream> stream = std::make_unique<transport::ws::WsStream>(
      std::move(conn->stream), transport::ws::ExpectSelector::no, transport::ws::SendSelector::yes);
  std::function<bool()> claim = [winner, id, bind = ctx->bind] { return race::claim(race::Claim{winner, bind, id}); };
  auto joined = co_await join(std::move(stream), ctx, std::move(claim), start);
  if (joined) {
    out.kind = R::Kind::Joined;
    out.joined = race::Joined{joined->peer_id, std::nullopt};
    co_return out;
  }
  if (joined.error().kind() == PairingError::Kind::NoAuthenticatedAnswer) {
    out.relay_class = race::RelayClass::handshake;
    co_return out;
  }
  out.kind = R::Kind::Failed;
  out.error = std::move(joined).error();
  co_return out;
}

}  // namespace vantor::pairing::joiner
