#pragma once
// Keeps the device's secrets out of core dumps and away from processes that would
// attach to this one. Run once at start-up, right after logging is installed.
#include <array>
#include <string_view>

#include "util/io_error.hpp"

namespace vantor::hardening {

enum class Step { core_limit, dumpable };
std::string_view step_text(Step s);  // "core-limit", "dumpable"

struct Outcome {
  enum class Kind { applied, not_available, failed } kind = Kind::applied;
  IoKind error = IoKind::other;  // only for failed
};

struct Entry {
  Step step;
  Outcome outcome;
};
// Always (core-limit, ...) then (dumpable, ...).
using Report = std::array<Entry, 2>;

// Sets the core-file limit to zero and marks the process not dumpable.
Report harden();

// Logs each entry in order: nothing for applied, debug for not available, warn for failed.
void log_report(const Report& report);

}  // namespace vantor::hardening
