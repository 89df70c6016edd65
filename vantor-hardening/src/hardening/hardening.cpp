/*
 * Applies two process-wide settings and records an outcome for each, so a refusal of the first
 * does not keep the second from being tried. Nothing is logged until log_report is given the
 * result.
 */
#include "hardening/hardening.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>

#include "util/log.hpp"

namespace vantor::hardening {
namespace {
constexpr std::string_view LOG = "vantor_hardening";

// Call it directly after the system call: it reads errno, which a later call may overwrite.
Outcome outcome_of(int rc) {
  if (rc == 0) return {};
  if (errno == ENOSYS) return {Outcome::Kind::not_available, IoKind::unsupported};
  return {Outcome::Kind::failed, kind_from_errno(errno)};
}
}  // namespace

std::string_view step_text(Step s) { return s == Step::core_limit ? "core-limit" : "dumpable"; }

Report harden() {
  // Zero for the hard limit too, so an unprivileged process cannot raise the soft limit again.
  const rlimit none{0, 0};
  Outcome core = outcome_of(::setrlimit(RLIMIT_CORE, &none));
  Outcome dump = outcome_of(::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
  return {Entry{Step::core_limit, core}, Entry{Step::dumpable, dump}};
}

void log_report(const Report& report) {
  for (const Entry& e : report) {
    switch (e.outcome.kind) {
      case Outcome::Kind::applied:
        break;
      case Outcome::Kind::not_available:
        log::debug(LOG, "process hardening step not available", {{"step", step_text(e.step)}});
        break;
      case Outcome::Kind::failed:
        log::warn(LOG, "process hardening step failed; core dumps or attaching may be possible",
                  {{"step", step_text(e.step)}, {"error", kind_description(e.outcome.error)}});
        break;
    }
  }
}

}  // namespace vantor::hardening
