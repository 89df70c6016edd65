/*
 * Performs both ends of the Noise XX exchange that opens a pairing stream and returns the
 * transport, the handshake hash and the nonces for the later SAS. The responder sends a commitment
 * in message 2 and receives the joiner's nonce in message 3. The initiator pauses between those
 * messages to check the inviter's key, claim the race and record the code, so message 3 goes out
 * only when all three have succeeded.
 */
#include "pairing/handshake.hpp"

#include "crypto/pairing_proofs.hpp"
#include "crypto/random.hpp"
#include "protocol/pairing_key.hpp"
#include "session/handshake.hpp"

namespace vantor::pairing::handshake {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
namespace sc = session::channel;

// The error value 0 carries no meaning; callers test only for failure.
Result<SecretArray<32>, int> random32() {
  SecretArray<32> out;
  if (!crypto::fill_random(out.reveal_mut())) return unexpected(0);
  return out;
}

}  // namespace

awaitable<std::optional<ResponderResult>> respond(rt::ByteStream& stream, const noise::PrivateKey& own_static) {
  std::uint8_t selector = 0;
  auto s = co_await rt::read_exact(stream, std::span<std::uint8_t>(&selector, 1));
  if (!s || selector != SELECTOR_PAIRING) co_return std::nullopt;
  auto hs = noise::new_handshake(noise::Pattern::XX, noise::Role::responder, own_static, std::nullopt);
  if (!hs) co_return std::nullopt;
  auto m1 = co_await sc::read_frame(stream);
  if (!m1) co_return std::nullopt;
  auto p1 = hs->read_message(*m1);
  if (!p1) co_return std::nullopt;
  wipe(*p1);

  // The nonce is drawn and committed to before message 3 is read. Were it chosen later, the
  // inviter could pick it to fit the joiner's nonce and steer the SAS digits.
  auto ni = random32();
  if (!ni) co_return std::nullopt;
  const auto commitment = crypto::sas_commitment(ni->reveal());
  auto payload = protocol::pairing::encode_key_payload(commitment);
  auto m2 = hs->write_message(payload.reveal());
  if (!m2) co_return std::nullopt;
  auto w = co_await sc::write_frame(stream, *m2);
  if (!w) co_return std::nullopt;

  auto m3 = co_await sc::read_frame(stream);
  if (!m3) co_return std::nullopt;
  auto p3 = hs->read_message(*m3);
  if (!p3) co_return std::nullopt;
  auto nj = protocol::pairing::decode_key_payload(*p3);
  // Wiped before the decode result is tested, so the plaintext is cleared on the failure path as
  // well.
  wipe(*p3);
  if (!nj) co_return std::nullopt;
  // In XX the initiator's static key arrives in message 3, so it is not available earlier. It is
  // read before into_transport() consumes the handshake state.
  auto rs = hs->remote_static();
  if (!rs) co_return std::nullopt;
  auto t = std::move(*hs).into_transport();
  if (!t) co_return std::nullopt;
  ResponderResult out;
  out.handshake_hash = t->handshake_hash();
  out.transport = std::move(*t);
  out.joiner_static = *rs;
  out.joiner_nonce = *nj;
  out.inviter_nonce = *ni;
  co_return out;
}

// The failure stage tells the caller how far the attempt got; from AfterClaim on, the code has
// already been recorded as used.
awaitable<Result<HandshakeResult, InitiatorFailure>> initiator(rt::ByteStream& stream,
                                                              const noise::PrivateKey& own_static, InitiatorInputs in,
                                                              std::atomic<bool>& claimed) {
  using Stage = InitiatorFailure::Stage;
  auto before = [] { return unexpected(InitiatorFailure{Stage::BeforeClaim, std::nullopt}); };
  auto after = [] { return unexpected(InitiatorFailure{Stage::AfterClaim, std::nullopt}); };

  auto hs = noise::new_handshake(noise::Pattern::XX, noise::Role::initiator, own_static, std::nullopt);
  if (!hs) co_return before();
  const std::uint8_t selector = SELECTOR_PAIRING;
  if (!co_await rt::write_all(stream, ByteView(&selector, 1))) co_return before();
  auto m1 = hs->write_message({});
  if (!m1) co_return before();
  if (!co_await sc::write_frame(stream, *m1)) co_return before();
  auto m2 = co_await sc::read_frame(stream);
  if (!m2) co_return before();
  auto p2 = hs->read_message(*m2);
  if (!p2) co_return before();
  auto rs = hs->remote_static();
  // Message 2 is the first to carry the inviter's static key. A wrong key stops here, with neither
  // the race claimed nor the code spent.
  if (!rs || *rs != in.expected_inviter) {
    wipe(*p2);
    co_return before();
  }

  const bool won = in.claim();
  // Stored before the next suspension point, so a task aborted inside consume_code() has already
  // published its claim.
  claimed.store(won);
  if (!won) {
    wipe(*p2);
    co_return unexpected(InitiatorFailure{Stage::ClaimRefused, std::nullopt});
  }
  auto used = co_await in.consume_code();
  if (!used) {
    wipe(*p2);
    co_return unexpected(InitiatorFailure{Stage::Store, std::move(used).error()});
  }
  // A successful store call that returns false means an earlier call recorded this code, so the
  // attempt ends without sending message 3.
  if (!*used) {
    wipe(*p2);
    co_return unexpected(InitiatorFailure{Stage::CodeUsed, std::nullopt});
  }

  auto commitment = protocol::pairing::decode_key_payload(*p2);
  wipe(*p2);
  if (!commitment) co_return after();
  auto nj = random32();
  if (!nj) co_return after();
  auto payload = protocol::pairing::encode_key_payload(nj->reveal());
  auto m3 = hs->write_message(payload.reveal());
  if (!m3) co_return after();
  if (!co_await sc::write_frame(stream, *m3)) co_return after();
  auto t = std::move(*hs).into_transport();
  if (!t) co_return after();
  HandshakeResult out;
  out.handshake_hash = t->handshake_hash();
  out.transport = std::move(*t);
  out.inviter_static = *rs;
  Key32 c;
  std::copy(commitment->reveal().begin(), commitment->reveal().end(), c.begin());
  // Returned unchecked, because the inviter's nonce is not known at this point.
  out.commitment = c;
  out.joiner_nonce = *nj;
  co_return out;
}

}  // namespace vantor::pairing::handshake
