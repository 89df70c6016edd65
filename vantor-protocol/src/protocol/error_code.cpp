/*
 * Maps error numbers to codes and codes to their two spellings. A received number goes through
 * from_u16, which lets through just the numbers of the enum, and both name methods then read one
 * shared table, so the wire and debug forms of a code sit side by side. A new code has to be added
 * in three places that must agree: the enum, the ranges in from_u16 and the table in names_of.
 */
#include "protocol/error_code.hpp"

#include <ostream>

namespace vantor::protocol {

namespace {

// Both views point at string literals, so name() and debug_name() can return them without tying
// the result to the life of an ErrorCode.
struct Names {
  std::string_view wire;
  std::string_view debug;
};

Names names_of(ErrorCode::Code c) noexcept {
  using E = ErrorCode;
  // There is no default case, which lets a compiler that warns about unhandled enumerators point
  // out a code added without names.
  switch (c) {
    case E::None: return {"", "None"};
    case E::ProtocolVersion: return {"E_PROTOCOL_VERSION", "ProtocolVersion"};
    case E::ProtocolViolation: return {"E_PROTOCOL_VIOLATION", "ProtocolViolation"};
    case E::UnknownMessage: return {"E_UNKNOWN_MESSAGE", "UnknownMessage"};
    case E::UnsupportedCritical: return {"E_UNSUPPORTED_CRITICAL", "UnsupportedCritical"};
    case E::FrameTooLarge: return {"E_FRAME_TOO_LARGE", "FrameTooLarge"};
    case E::LimitExceeded: return {"E_LIMIT_EXCEEDED", "LimitExceeded"};
    case E::Timeout: return {"E_TIMEOUT", "Timeout"};
    case E::DuplicateSession: return {"E_DUPLICATE_SESSION", "DuplicateSession"};
    case E::AuthFailed: return {"E_AUTH_FAILED", "AuthFailed"};
    case E::PeerNotTrusted: return {"E_PEER_NOT_TRUSTED", "PeerNotTrusted"};
    case E::PairingExpired: return {"E_PAIRING_EXPIRED", "PairingExpired"};
    case E::PairingConsumed: return {"E_PAIRING_CONSUMED", "PairingConsumed"};
    case E::PairingProofInvalid: return {"E_PAIRING_PROOF_INVALID", "PairingProofInvalid"};
    case E::PairingCommitMismatch: return {"E_PAIRING_COMMIT_MISMATCH", "PairingCommitMismatch"};
    case E::SasRejected: return {"E_SAS_REJECTED", "SasRejected"};
    case E::TransferNotFound: return {"E_TRANSFER_NOT_FOUND", "TransferNotFound"};
    case E::TransferConflict: return {"E_TRANSFER_CONFLICT", "TransferConflict"};
    case E::TransferOffsetInvalid: return {"E_TRANSFER_OFFSET_INVALID", "TransferOffsetInvalid"};
    case E::TransferHashMismatch: return {"E_TRANSFER_HASH_MISMATCH", "TransferHashMismatch"};
    case E::SourceChanged: return {"E_SOURCE_CHANGED", "SourceChanged"};
    case E::Cancelled: return {"E_CANCELLED", "Cancelled"};
    case E::TransferExpired: return {"E_TRANSFER_EXPIRED", "TransferExpired"};
    case E::StreamSuperseded: return {"E_STREAM_SUPERSEDED", "StreamSuperseded"};
    case E::InsufficientSpace: return {"E_INSUFFICIENT_SPACE", "InsufficientSpace"};
    case E::QuotaExceeded: return {"E_QUOTA_EXCEEDED", "QuotaExceeded"};
    case E::StorageFailure: return {"E_STORAGE_FAILURE", "StorageFailure"};
    case E::PolicyDenied: return {"E_POLICY_DENIED", "PolicyDenied"};
    case E::StateLocked: return {"E_STATE_LOCKED", "StateLocked"};
    case E::EngineUnavailable: return {"E_ENGINE_UNAVAILABLE", "EngineUnavailable"};
    case E::IpcVersion: return {"E_IPC_VERSION", "IpcVersion"};
    case E::IpcUnknownMethod: return {"E_IPC_UNKNOWN_METHOD", "IpcUnknownMethod"};
    case E::IpcInvalidParams: return {"E_IPC_INVALID_PARAMS", "IpcInvalidParams"};
    case E::NotFound: return {"E_NOT_FOUND", "NotFound"};
    case E::StateVersion: return {"E_STATE_VERSION", "StateVersion"};
    case E::ConfigInvalid: return {"E_CONFIG_INVALID", "ConfigInvalid"};
  }
  // Catches a Code cast from a number without an enumerator; it reads like None.
  return {"", "None"};
}

}  // namespace

// The ranges mirror the blocks of the enum, and the gaps between them matter: 8 is
// DuplicateSession, while 9, 102 and 115 become None, as does 0. The cast to the 16-bit Code comes
// after the test, so it cannot cut a larger number down to a known one. A code added at the end of
// a block needs its upper bound raised here, or it will be received as None.
ErrorCode ErrorCode::from_u16(std::uint32_t n) noexcept {
  bool known = (n >= 1 && n <= 8) || (n >= 100 && n <= 101) || (n >= 110 && n <= 114) ||
               (n >= 200 && n <= 207) || (n >= 300 && n <= 303) || (n >= 0x8000 && n <= 0x8007);
  return known ? ErrorCode(static_cast<Code>(n)) : ErrorCode();
}

// Takes the raw number because from_u16 would fold unknown ones into None and lose them. The test
// names the two exceptions, so 999 ends the transfer without being listed.
bool ErrorCode::ends_transfer(std::uint32_t raw) noexcept {
  return raw != TransferNotFound && raw != QuotaExceeded;
}

std::string_view ErrorCode::name() const noexcept { return names_of(c_).wire; }
std::string_view ErrorCode::debug_name() const noexcept { return names_of(c_).debug; }

std::ostream& operator<<(std::ostream& os, ErrorCode c) { return os << c.debug_name(); }

}  // namespace vantor::protocol
