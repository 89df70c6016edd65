#pragma once
// The prologue bound into every handshake: "VANTOR", 0x00, the protocol major version
// and the pattern (1 XX for pairing, 2 IK for sessions). Both sides must build the
// same bytes or the handshake fails.
#include <cstdint>

#include "noise/framework.hpp"
#include "util/bytes.hpp"

namespace vantor::noise {

constexpr std::uint8_t PROLOGUE_XX = 1;
constexpr std::uint8_t PROLOGUE_IK = 2;

Bytes prologue(std::uint8_t major, fw::PatternKind pattern);

}  // namespace vantor::noise
