#pragma once
// The discovery service: one task that keeps this device announced under its hourly
// tag and tells the engine which paired peers announce themselves, and where.
//
//   start: draw label -> register (fails: no service) -> spawn run
//   run:   re-register when due (a new hour, or a minute after a failed attempt),
//          checked on every pass; then wait (<= 60 s) for a command or browse result
//          -> Found / Lost on the event channel (capacity 64)
//   end:   Stop, a closed channel, or the last handle released (cancels the task;
//          the backend withdraws the announcement as it is destroyed)
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "discovery/tags.hpp"
#include "discovery/types.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"

namespace vantor::discovery::service {

inline constexpr std::size_t COMMAND_CAPACITY = 16;
inline constexpr std::size_t EVENT_CAPACITY = 64;
inline constexpr std::chrono::seconds STOP_LIMIT{2};

namespace cmd {
struct SetPeerSecrets {
  std::vector<PeerSecret> peers;
};
struct RenewLabel {};
struct SetOwnSecret {
  SecretArray<32> secret;
};
struct Stop {
  std::shared_ptr<rt::Reply<bool>> reply;
};
}  // namespace cmd
using Command = std::variant<cmd::SetPeerSecrets, cmd::RenewLabel, cmd::SetOwnSecret, cmd::Stop>;

// Seconds until the timer of a pass at Unix time t: 60, or what is left of the hour.
std::uint64_t timer_seconds(std::uint64_t t);

struct Started;

// Copies share the task; releasing the last one cancels it.
class DiscoveryHandle {
 public:
  boost::asio::awaitable<Result<void, DiscoveryError>> set_peer_secrets(std::vector<PeerSecret> peers);
  boost::asio::awaitable<Result<void, DiscoveryError>> renew_label();
  boost::asio::awaitable<Result<void, DiscoveryError>> set_own_secret(SecretArray<32> secret);
  // Asks the task to withdraw and end; returns within 2 s whatever happens.
  boost::asio::awaitable<void> stop();

  struct Shared;

 private:
  friend Result<Started, DiscoveryError> start(rt::Runtime&, std::unique_ptr<DiscoveryBackend>,
                                                      rt::Receiver<BrowseEvent>, std::uint16_t, SecretArray<32>,
                                                      std::vector<PeerSecret>, std::shared_ptr<Clock>);
  boost::asio::awaitable<Result<void, DiscoveryError>> send(Command command);
  std::shared_ptr<Shared> shared_;
};

struct Started {
  DiscoveryHandle handle;
  rt::Receiver<DiscoveryEvent> events;
};

Result<Started, DiscoveryError> start(rt::Runtime& rt, std::unique_ptr<DiscoveryBackend> backend,
                                      rt::Receiver<BrowseEvent> browse, std::uint16_t port, SecretArray<32> own_secret,
                                      std::vector<PeerSecret> peers, std::shared_ptr<Clock> clock = system_clock());

}  // namespace vantor::discovery::service
