#pragma once
// The Noise XX handshake of a pairing stream, with its payloads: the inviter commits to
// its SAS nonce in message 2, the joiner sends its own nonce in message 3. The joiner
// checks the inviter's key against the link and claims its race before it answers.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "noise/noise.hpp"
#include "rt/byte_stream.hpp"
#include "state/error.hpp"
#include "store/common.hpp"

namespace vantor::pairing::handshake {

constexpr std::uint8_t SELECTOR_PAIRING = 1;
using Key32 = std::array<std::uint8_t, 32>;

struct ResponderResult {
  noise::Transport transport;
  Key32 handshake_hash{};
  Key32 joiner_static{};
  SecretArray<32> joiner_nonce;
  SecretArray<32> inviter_nonce;
};

// Reads the selector byte (the peeked byte comes first) and answers as responder.
// Any failure: none (the session reports it as an interruption).
boost::asio::awaitable<std::optional<ResponderResult>> respond(rt::ByteStream& stream, const noise::PrivateKey& own_static);

struct HandshakeResult {
  noise::Transport transport;
  Key32 handshake_hash{};
  Key32 inviter_static{};
  std::optional<Key32> commitment;
  SecretArray<32> joiner_nonce;
};

struct InitiatorFailure {
  enum class Stage : std::uint8_t { BeforeClaim, ClaimRefused, CodeUsed, Store, AfterClaim };
  Stage stage = Stage::BeforeClaim;
  std::optional<state::StateError> store;  // Store
};

struct InitiatorInputs {
  Key32 expected_inviter{};
  std::function<bool()> claim;
  // Records the code as used: true when this call recorded it.
  std::function<boost::asio::awaitable<store::DbResult<bool>>()> consume_code;
};

// `claimed` is set as soon as the claim has succeeded, so a caller whose deadline
// passes afterwards (and who aborts this task) can tell the two cases apart.
boost::asio::awaitable<Result<HandshakeResult, InitiatorFailure>> initiator(rt::ByteStream& stream,
                                                                           const noise::PrivateKey& own_static,
                                                                           InitiatorInputs in,
                                                                           std::atomic<bool>& claimed);

}  // namespace vantor::pairing::handshake
