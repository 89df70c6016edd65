#pragma once
// The SAS stage and the exchange of secrets that both roles run after the proof and
// the reveal: each side sends its user's decision as soon as it is known, and its
// secrets once it has seen both acceptances; the peer's secrets are accepted only
// after our own have gone out, so the two PAIRING_SECRETS may cross on the wire.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "pairing/error.hpp"
#include "pairing/link.hpp"
#include "pairing/remote_info.hpp"
#include "pairing/sqlite_store.hpp"

namespace vantor::pairing::exchange {

constexpr auto SAS_DECISION_WINDOW = std::chrono::seconds(120);

enum class Role : std::uint8_t { inviter, joiner };

struct PeerSecrets {
  store::SecretKey32 discovery_secret;
  store::SecretKey32 relay_rendezvous_key;
  std::optional<SuppliedRelay> supplied_relay;
  std::optional<std::string> name;
};

struct RunInputs {
  link::PairingLink& link;
  std::string digits;
  std::optional<std::string> own_name;  // inviter only, already NFC
  rt::Clock::time_point start;
  rt::Runtime& rt;
  const sqlite_store::SqlitePairingStore& store;
  std::array<std::uint8_t, 32> remote_key{};
  std::optional<std::string> remote_name;
  engine::pairing_mgr::SasHook sas_hook;
  Role role = Role::inviter;
};

// On success the link is still open; on an error it has been ended already.
boost::asio::awaitable<Result<PeerSecrets, PairingError>> run(RunInputs in);

// The error of an event that ends the conversation; ends the link as that error asks.
boost::asio::awaitable<PairingError> step(link::PairingLink& link, link::LinkEvent event);

}  // namespace vantor::pairing::exchange
