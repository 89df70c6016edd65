/*
 * Pins error codes to fixed numbers and names, so that a change to either shows up as a failed
 * expectation. One table feeds two tests: the first looks up its numbers and compares both names
 * and the streamed form, the second skips those numbers while it checks that the others it tries
 * read as none. A last test covers which raw numbers end a transfer.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "protocol/error_code.hpp"

using vantor::protocol::ErrorCode;

namespace {

struct Row {
  std::uint32_t number;
  const char* wire;
  const char* debug;
};
const Row table[] = {
    {1, "E_PROTOCOL_VERSION", "ProtocolVersion"},
    {2, "E_PROTOCOL_VIOLATION", "ProtocolViolation"},
    {3, "E_UNKNOWN_MESSAGE", "UnknownMessage"},
    {4, "E_UNSUPPORTED_CRITICAL", "UnsupportedCritical"},
    {5, "E_FRAME_TOO_LARGE", "FrameTooLarge"},
    {6, "E_LIMIT_EXCEEDED", "LimitExceeded"},
    {7, "E_TIMEOUT", "Timeout"},
    {8, "E_DUPLICATE_SESSION", "DuplicateSession"},
    {100, "E_AUTH_FAILED", "AuthFailed"},
    {101, "E_PEER_NOT_TRUSTED", "PeerNotTrusted"},
    {110, "E_PAIRING_EXPIRED", "PairingExpired"},
    {111, "E_PAIRING_CONSUMED", "PairingConsumed"},
    {112, "E_PAIRING_PROOF_INVALID", "PairingProofInvalid"},
    {113, "E_PAIRING_COMMIT_MISMATCH", "PairingCommitMismatch"},
    {114, "E_SAS_REJECTED", "SasRejected"},
    {200, "E_TRANSFER_NOT_FOUND", "TransferNotFound"},
    {201, "E_TRANSFER_CONFLICT", "TransferConflict"},
    {202, "E_TRANSFER_OFFSET_INVALID", "TransferOffsetInvalid"},
    {203, "E_TRANSFER_HASH_MISMATCH", "TransferHashMismatch"},
    {204, "E_SOURCE_CHANGED", "SourceChanged"},
    {205, "E_CANCELLED", "Cancelled"},
    {206, "E_TRANSFER_EXPIRED", "TransferExpired"},
    {207, "E_STREAM_SUPERSEDED", "StreamSuperseded"},
    {300, "E_INSUFFICIENT_SPACE", "InsufficientSpace"},
    {301, "E_QUOTA_EXCEEDED", "QuotaExceeded"},
    {302, "E_STORAGE_FAILURE", "StorageFailure"},
    {303, "E_POLICY_DENIED", "PolicyDenied"},
    {0x8000, "E_STATE_LOCKED", "StateLocked"},
    {0x8001, "E_ENGINE_UNAVAILABLE", "EngineUnavailable"},
    {0x8002, "E_IPC_VERSION", "IpcVersion"},
    {0x8003, "E_IPC_UNKNOWN_METHOD", "IpcUnknownMethod"},
    {0x8004, "E_IPC_INVALID_PARAMS", "IpcInvalidParams"},
    {0x8005, "E_NOT_FOUND", "NotFound"},
    {0x8006, "E_STATE_VERSION", "StateVersion"},
    {0x8007, "E_CONFIG_INVALID", "ConfigInvalid"},
};

TEST(ErrorCode, EveryCodeHasItsNumberAndNames) {
  for (const auto& r : table) {
    SCOPED_TRACE(r.wire);
    ErrorCode c = ErrorCode::from_u16(r.number);
    EXPECT_EQ(c.number(), r.number);
    EXPECT_EQ(c.name(), r.wire);
    EXPECT_EQ(c.debug_name(), r.debug);
    // Streaming prints the debug name, not the wire name: code 7 gives Timeout, not E_TIMEOUT.
    std::ostringstream os;
    os << c;
    EXPECT_EQ(os.str(), r.debug);
  }
  EXPECT_EQ(ErrorCode(ErrorCode::StorageFailure).name(), "E_STORAGE_FAILURE");
  // 32772 is 0x8004, so the enumerator must agree with the table's row.
  EXPECT_EQ(ErrorCode(ErrorCode::IpcInvalidParams).number(), 32772);
}

TEST(ErrorCode, EveryOtherNumberReadsAsNone) {
  std::set<std::uint32_t> known;
  for (const auto& r : table) known.insert(r.number);
  // Runs a little past 0xffff, since from_u16 is given 32-bit numbers here; ASSERT stops at the
  // first bad one instead of printing thousands.
  for (std::uint32_t n = 0; n <= 0x10010; ++n) {
    if (known.count(n)) continue;
    ASSERT_TRUE(ErrorCode::from_u16(n).is_none()) << n;
  }
  // Cut to 16 bits, 0x10001 would become 1 and 0x10000 + 302 would become 302, both known codes,
  // so the whole number has to be checked before any narrowing.
  for (std::uint32_t n : {0x10001u, 0x10000u + 302, 0xffffffffu, 0x80000000u + 1}) {
    EXPECT_TRUE(ErrorCode::from_u16(n).is_none()) << n;
  }
  EXPECT_EQ(ErrorCode::from_u16(32775), ErrorCode::ConfigInvalid);
  EXPECT_EQ(ErrorCode().name(), "");
}

TEST(ErrorCode, OnlyNotFoundAndQuotaLeaveATransferStanding) {
  EXPECT_FALSE(ErrorCode::ends_transfer(200));
  EXPECT_FALSE(ErrorCode::ends_transfer(301));
  // Numbers that match no code, 0 and 12345, end a transfer too. 0x10000 + 200 would pass for 200
  // if it were narrowed first.
  for (std::uint32_t n : {0u, 1u, 201u, 205u, 300u, 302u, 12345u, 0x10000u + 200})
    EXPECT_TRUE(ErrorCode::ends_transfer(n)) << n;
}

}  // namespace
