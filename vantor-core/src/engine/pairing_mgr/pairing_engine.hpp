#pragma once
// The pairing roles as the engine runs them: invitation creation (pair.invite), the
// join (pair.join) and its race, the relay pairing slot, the inviter session wrapper
// and the end of every pairing. The engine around it is reached through
// PairingEngine; the address rules of discovery come in as functions.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/accept/accept.hpp"
#include "engine/pairing_mgr/manager.hpp"
#include "pairing/error.hpp"
#include "protocol/pairing_uri.hpp"
#include "relay_client/tls.hpp"
#include "rt/byte_stream.hpp"
#include "rt/semaphore.hpp"
#include "rt/watch.hpp"
#include "util/socket_addr.hpp"

namespace vantor::engine::pairing_mgr {

constexpr auto FIRST_SLOT_WAIT = std::chrono::seconds(3);
constexpr std::uint32_t MAX_INVITE_TTL = 180;
// The host that the links of our invitations name: a build setting.
extern const std::string_view LINK_HOST;

struct PairingEngine {
  explicit PairingEngine(rt::Runtime& r, pairing::sqlite_store::SqlitePairingStore s) : rt(r), store(std::move(s)) {}
  rt::Runtime& rt;
  pairing::sqlite_store::SqlitePairingStore store;
  std::shared_ptr<PairingManager> manager;
  std::shared_ptr<const Identity> identity;
  // A copy of the session settings: name is the display name, platform the number.
  std::function<session::channel::ChannelConfig()> settings;
  std::optional<relay_client::RelayTls> relay_tls;
  std::string link_host{LINK_HOST};
  // Where our QUIC endpoint listens; the link offers it (or the interfaces' addresses
  // with its port).
  std::optional<SocketAddr> listen;
  // The addresses a link offers, and this device's own addresses (which order a link's
  // addresses); unset, they come from the interfaces this machine has. Both run on the
  // blocking pool.
  std::function<std::vector<SocketAddr>()> invite_addresses;
  std::function<std::vector<SocketAddr>()> own_addresses;
  std::function<void(rt::TaskHandle)> track_task;
  std::optional<rt::Semaphore> permits;  // incoming connections
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
};

struct InviteResult {
  Handle handle{};
  std::string link;
  std::uint64_t expires_at = 0;
  std::optional<RelayClass> relay_class;
};

// pair.invite. ttl in seconds (1..=180); use_relay none = when one is configured.
boost::asio::awaitable<Result<InviteResult, api::ApiError>> create_invite(std::shared_ptr<PairingEngine> eng,
                                                                         std::uint32_t ttl,
                                                                         std::optional<bool> use_relay);
// pair.join: parses and checks the link, then starts the join; the handle.
boost::asio::awaitable<Result<Handle, api::ApiError>> join(std::shared_ptr<PairingEngine> eng, std::string link_text);

// Logs a failure, starts using a new peer, and ends the pairing with its event.
boost::asio::awaitable<void> finish_pairing(std::shared_ptr<PairingEngine> eng, Handle h,
                                            Result<std::string, pairing::PairingError> result,
                                            std::optional<RelayClass> relay_class);

// One inviter session for a stream that reached the invitation; true when it consumed
// the invitation (and the pairing has been finished).
boost::asio::awaitable<bool> run_inviter_session(std::shared_ptr<PairingEngine> eng, Handle h,
                                                 std::shared_ptr<Invitation> inv,
                                                 std::unique_ptr<rt::ByteStream> stream,
                                                 rt::Clock::time_point started,
                                                 std::optional<SocketAddr> source, std::optional<rt::Permit> permit);

boost::asio::awaitable<void> expire_invite(std::shared_ptr<PairingEngine> eng, std::shared_ptr<Invitation> inv,
                                           Handle h, std::uint32_t ttl);

// The link's addresses worth dialing, best first; a failed listing of our own addresses
// leaves them unordered, never unfiltered.
boost::asio::awaitable<std::vector<SocketAddr>> join_candidates(std::shared_ptr<PairingEngine> eng,
                                                                std::vector<SocketAddr> link);

// The join task: waits for its start signal, races the link's routes and finishes.
boost::asio::awaitable<void> join_race(std::shared_ptr<PairingEngine> eng, protocol::pairing_uri::PairingUri link,
                                       Handle h, std::shared_ptr<rt::Inbox<bool>> start);

// The relay pairing slot of one invitation.
struct SlotStart {
  std::string url;
  std::optional<SecretBytes> token;
  rt::Clock::time_point deadline;
  std::shared_ptr<Invitation> invitation;
  Handle handle{};
  std::array<std::uint8_t, 32> rendezvous_id{};
  std::optional<rt::Reply<std::optional<RelayClass>>> first_outcome;
};
boost::asio::awaitable<void> register_slot(std::shared_ptr<PairingEngine> eng, SlotStart start);
// The registration's ttl for the time left before the slot deadline: 1..180.
std::uint32_t slot_ttl(rt::Clock::duration left);

std::string_view relay_class_text(RelayClass c);

// The accept loop's hand-over of pairing streams: each goes to an inviter session of
// the current invitation, or is dropped (freeing its permit) when none is open or the
// pairing engine is gone.
std::shared_ptr<accept::InviterSessions> inviter_sessions(std::weak_ptr<PairingEngine> eng);

}  // namespace vantor::engine::pairing_mgr
