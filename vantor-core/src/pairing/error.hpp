#pragma once
// The one error of a pairing attempt, on both roles: its display text (what the log
// shows after "pairing failed: ") and the code reported to API clients.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "protocol/error_code.hpp"
#include "state/error.hpp"

namespace vantor::pairing {

class PairingError {
 public:
  enum class Kind : std::uint8_t {
    NoAuthenticatedAnswer,
    CodeAlreadyUsed,
    Interrupted,
    TimedOut,
    PeerError,
    Aborted,
    SasRejectedLocally,
    SasRejectedByPeer,
    CapabilityConsumed,
    CapabilityExpired,
    Cancelled,
    TooManyConcurrent,
    TooManyInvalidProofs,
    Other,
  };

  PairingError(Kind k) : kind_(k) {}  // the variants without payload
  static PairingError peer_error(std::uint32_t raw) { return PairingError(Kind::PeerError, raw); }
  static PairingError aborted(protocol::ErrorCode c) { return PairingError(Kind::Aborted, std::uint32_t{c.number()}); }
  static PairingError other(state::StateError e) { return PairingError(std::move(e)); }

  Kind kind() const noexcept { return kind_; }
  // PeerError: the number as received; Aborted: the code's number.
  std::uint32_t number() const noexcept { return number_; }
  const state::StateError* state_error() const noexcept { return other_ ? &*other_ : nullptr; }

  std::string text() const;
  std::optional<protocol::ErrorCode> code() const;
  protocol::ErrorCode report_code() const;

 private:
  PairingError(Kind k, std::uint32_t n) : kind_(k), number_(n) {}
  explicit PairingError(state::StateError e) : kind_(Kind::Other), other_(std::move(e)) {}
  Kind kind_;
  std::uint32_t number_ = 0;
  std::optional<state::StateError> other_;
};

}  // namespace vantor::pairing
