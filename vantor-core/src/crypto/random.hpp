#pragma once
// The system random source (getrandom). A failure is reported, never papered over.
#include <cstdint>
#include <span>

#include "util/result.hpp"

namespace vantor::crypto {

struct RandomFailure {
  int sys_error = 0;  // errno of the failed call
};

Result<void, RandomFailure> fill_random(std::span<std::uint8_t> out);

}  // namespace vantor::crypto
