/*
 * Checks how PairingError turns into a text and into numeric codes, mostly through tables with one
 * row per error. Each row compares text(), the optional code() and report_code(). The two numbers
 * are listed apart because some errors have no code() and still report one.
 */
#include <gtest/gtest.h>

#include "pairing/error.hpp"

namespace vantor::pairing {
namespace {

using protocol::ErrorCode;
using K = PairingError::Kind;

TEST(PairingError, TextsAndCodes) {
  struct Case {
    PairingError e;
    const char* text;
    // Empty where code() must return nothing; report is expected in every row.
    std::optional<std::uint16_t> code;
    std::uint16_t report;
  };
  // The peer_error rows show how a number sent by the peer is treated. 114 is taken over as a
  // code, while 9, 0 and 65537 give no code and are reported as 7. 65537 is 65536 + 1, so cutting
  // it to 16 bits would turn it into 1; the text must still show the full number.
  const Case cases[] = {
      {K::NoAuthenticatedAnswer, "no authenticated answer from the inviter", std::nullopt, 110},
      {K::CodeAlreadyUsed, "the pairing code was already used; a new code is needed", 111, 111},
      {K::Interrupted, "the pairing attempt was interrupted; this may indicate an attack", std::nullopt, 7},
      {K::TimedOut, "pairing timed out", 7, 7},
      {PairingError::peer_error(114), "the peer ended the session with error code 114", 114, 114},
      {PairingError::peer_error(9), "the peer ended the session with error code 9", std::nullopt, 7},
      {PairingError::peer_error(0), "the peer ended the session with error code 0", std::nullopt, 7},
      {PairingError::peer_error(65537), "the peer ended the session with error code 65537", std::nullopt, 7},
      {PairingError::aborted(ErrorCode::PairingProofInvalid), "pairing aborted: PairingProofInvalid", 112, 112},
      {PairingError::aborted(ErrorCode::SasRejected), "pairing aborted: SasRejected", 114, 114},
      {K::SasRejectedLocally, "the SAS was rejected by the local user", 114, 114},
      {K::SasRejectedByPeer, "the SAS was rejected by the peer", 114, 114},
      {K::CapabilityConsumed, "the pairing capability was already consumed", 111, 111},
      {K::CapabilityExpired, "the pairing capability expired", 110, 110},
      {K::Cancelled, "the pairing was cancelled", std::nullopt, 205},
      {K::TooManyConcurrent, "too many concurrent pairing sessions", std::nullopt, 303},
      {K::TooManyInvalidProofs, "too many invalid proofs from this source", std::nullopt, 303},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.e.text(), c.text);
    auto code = c.e.code();
    // Stops the test on a mismatch, so that c.code is read below only when it holds a value.
    ASSERT_EQ(code.has_value(), c.code.has_value());
    if (code) {
      EXPECT_EQ(code->number(), *c.code);
    }
    EXPECT_EQ(c.e.report_code().number(), c.report);
  }
}

// A state error wrapped by other() keeps its own text, and code() and report_code() agree on its
// number.
TEST(PairingError, OtherCarriesTheStateErrorAndItsCode) {
  struct Case { state::StateError e; std::uint16_t code; };
  const Case cases[] = {
      {state::StateError(state::StateErrc::Locked), 0x8000},
      {state::StateError::newer_state(9, 3), 0x8006},
      {state::StateError::io_other("blocking task failed"), 302},
  };
  for (const auto& c : cases) {
    auto e = PairingError::other(c.e);
    EXPECT_EQ(e.text(), c.e.fmt());
    EXPECT_EQ(e.code()->number(), c.code);
    EXPECT_EQ(e.report_code().number(), c.code);
  }
}

}  // namespace
}  // namespace vantor::pairing
