/*
 * Turns the kind of a failed pairing attempt, with its number or state error if it has one, into a
 * display text, a protocol code where one fits, and a code for reporting that is always present.
 * report_code() asks code() first and adds its own choice only for kinds where code() gives none,
 * so a mapping changed in code() changes both answers.
 */
#include "pairing/error.hpp"

namespace vantor::pairing {

using protocol::ErrorCode;

std::string PairingError::text() const {
  switch (kind_) {
    case Kind::NoAuthenticatedAnswer: return "no authenticated answer from the inviter";
    case Kind::CodeAlreadyUsed: return "the pairing code was already used; a new code is needed";
    case Kind::Interrupted: return "the pairing attempt was interrupted; this may indicate an attack";
    case Kind::TimedOut: return "pairing timed out";
    case Kind::PeerError: return "the peer ended the session with error code " + std::to_string(number_);
    case Kind::Aborted:
      return "pairing aborted: " + std::string(ErrorCode::from_u16(number_).debug_name());
    case Kind::SasRejectedLocally: return "the SAS was rejected by the local user";
    case Kind::SasRejectedByPeer: return "the SAS was rejected by the peer";
    case Kind::CapabilityConsumed: return "the pairing capability was already consumed";
    case Kind::CapabilityExpired: return "the pairing capability expired";
    case Kind::Cancelled: return "the pairing was cancelled";
    case Kind::TooManyConcurrent: return "too many concurrent pairing sessions";
    case Kind::TooManyInvalidProofs: return "too many invalid proofs from this source";
    case Kind::Other: return other_ ? other_->fmt() : std::string();
  }
  return {};
}

// None means that no code states this outcome; Interrupted and Cancelled, for example, give none
// here, and report_code() then picks a substitute.
std::optional<ErrorCode> PairingError::code() const {
  switch (kind_) {
    case Kind::CodeAlreadyUsed:
    case Kind::CapabilityConsumed: return ErrorCode::PairingConsumed;
    case Kind::TimedOut: return ErrorCode::Timeout;
    case Kind::PeerError: {
      auto c = ErrorCode::from_u16(number_);
      // A received number that maps to the none code is not passed on as a code. report_code()
      // then reaches its default branch and reports Timeout, while text() still shows the number.
      if (c.is_none()) return std::nullopt;
      return c;
    }
    case Kind::Aborted: return ErrorCode::from_u16(number_);
    case Kind::SasRejectedLocally:
    case Kind::SasRejectedByPeer: return ErrorCode::SasRejected;
    case Kind::CapabilityExpired: return ErrorCode::PairingExpired;
    case Kind::Other:
      // The public constructor also accepts a bare Kind::Other with no state error attached, so
      // the optional is tested before it is read.
      if (!other_) return ErrorCode::StorageFailure;
      if (other_->code() == state::StateErrc::Locked) return ErrorCode::StateLocked;
      if (other_->code() == state::StateErrc::NewerState) return ErrorCode::StateVersion;
      return ErrorCode::StorageFailure;
    default: return std::nullopt;
  }
}

ErrorCode PairingError::report_code() const {
  if (auto c = code()) return *c;
  switch (kind_) {
    case Kind::NoAuthenticatedAnswer: return ErrorCode::PairingExpired;
    case Kind::Cancelled: return ErrorCode::Cancelled;
    case Kind::TooManyConcurrent:
    case Kind::TooManyInvalidProofs: return ErrorCode::PolicyDenied;
    default: return ErrorCode::Timeout;
  }
}

}  // namespace vantor::pairing
