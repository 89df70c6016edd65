#pragma once
// The inviter's side of one pairing attempt: admission, the Noise XX responder, the
// joiner's capability proof, the claim of the invitation, the reveal of our nonce,
// the SAS stage and the secrets, and the new peer in the store.
//
// Trust: until its proof checks out, the joiner is only a device that knows a static
// key; a wrong proof counts against its address.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "pairing/error.hpp"
#include "pairing/invitation.hpp"
#include "pairing/remote_info.hpp"
#include "rt/byte_stream.hpp"

namespace vantor::pairing::inviter {

constexpr auto PAIRING_HANDSHAKE_TIMEOUT = std::chrono::seconds(15);
constexpr auto PAIRING_EXCHANGE_TIMEOUT = std::chrono::seconds(180);
constexpr auto PAIRING_PROOF_TIMEOUT = std::chrono::seconds(5);

struct NewPeer {
  std::string peer_id;
  std::string name;  // NFC
  std::array<std::uint8_t, 32> static_key{};
};
using SessionOutcome = Result<NewPeer, PairingError>;

struct SessionInputs {
  std::unique_ptr<rt::ByteStream> stream;  // the selector byte comes first
  rt::Clock::time_point started;
  std::shared_ptr<engine::pairing_mgr::Invitation> invitation;
  std::optional<engine::pairing_mgr::SourceIp> source;  // none for a relayed joiner
  std::shared_ptr<std::atomic<bool>> invitation_claimed;
  std::function<void()> bound_hook;
  engine::pairing_mgr::SasHook sas_hook;
  rt::Runtime* rt = nullptr;
};

boost::asio::awaitable<SessionOutcome> run_session(SessionInputs in);

}  // namespace vantor::pairing::inviter
