#pragma once
// The joiner's side of a pairing: the attempts of a join (one per usable address over
// QUIC, one through the link's relay), the handshake that checks the inviter's key
// against the link and claims the race, and the session that proves the capability,
// checks the inviter's commitment, runs the SAS stage and stores the inviter.
//
// Trust: the link is what our user gave us; the inviter is trusted only once its
// static key equals the link's and its revealed nonce matches its commitment.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pairing/error.hpp"
#include "pairing/handshake.hpp"
#include "pairing/invitation.hpp"
#include "pairing/race.hpp"
#include "pairing/remote_info.hpp"
#include "protocol/pairing_uri.hpp"
#include "relay_client/tls.hpp"
#include "rt/byte_stream.hpp"

namespace vantor::pairing::joiner {

constexpr auto DIRECT_CONNECT_TIMEOUT_LOCAL = std::chrono::seconds(3);
constexpr auto DIRECT_CONNECT_TIMEOUT = std::chrono::seconds(10);
constexpr auto PAIRING_HANDSHAKE_TIMEOUT = std::chrono::seconds(15);
constexpr auto PAIRING_EXCHANGE_TIMEOUT = std::chrono::seconds(180);
constexpr auto PAIRING_RENDEZVOUS_TIMEOUT = std::chrono::seconds(15);
constexpr std::int64_t PAIRING_CAPABILITY_TTL_MS = 180000;

struct JoinContext {
  explicit JoinContext(sqlite_store::SqlitePairingStore s) : store(std::move(s)) {}
  protocol::pairing_uri::PairingUri link;
  session::channel::ChannelConfig settings;  // our display name is settings.name
  std::shared_ptr<const engine::pairing_mgr::Identity> identity;
  sqlite_store::SqlitePairingStore store;
  rt::Runtime* rt = nullptr;
  engine::pairing_mgr::SasHook sas_hook;
  std::function<bool()> bind;  // the join's bound step, run inside the race's claim
  std::optional<relay_client::RelayTls> relay_tls;
};

struct JoinedPeer {
  std::string peer_id;
  std::string name;
  std::array<std::uint8_t, 32> static_key{};
};

// The session after a successful handshake.
boost::asio::awaitable<Result<JoinedPeer, PairingError>> run_joiner(std::unique_ptr<rt::ByteStream> stream,
                                                                    handshake::HandshakeResult hs,
                                                                    rt::Clock::time_point handshake_start,
                                                                    std::shared_ptr<const JoinContext> ctx);
// Handshake, claim, used-code record, then the session, each under its limit.
boost::asio::awaitable<Result<JoinedPeer, PairingError>> join(std::unique_ptr<rt::ByteStream> stream,
                                                              std::shared_ptr<const JoinContext> ctx,
                                                              std::function<bool()> claim,
                                                              rt::Clock::time_point handshake_start);

rt::Clock::duration connect_limit(const SocketAddr& a);
std::optional<race::RelayClass> relay_class_of(const relay_client::RelayError& e);

boost::asio::awaitable<race::AttemptResult> join_direct(SocketAddr address, std::uint64_t index, std::uint64_t id,
                                                        std::shared_ptr<const JoinContext> ctx,
                                                        std::shared_ptr<race::HandshakeSlots> slots,
                                                        std::shared_ptr<race::Winner> winner);
boost::asio::awaitable<race::AttemptResult> join_via_relay(std::uint64_t id, std::shared_ptr<const JoinContext> ctx,
                                                           std::shared_ptr<race::Winner> winner);

}  // namespace vantor::pairing::joiner
