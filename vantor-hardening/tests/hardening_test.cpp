/*
 * Tests the hardening steps for real in a forked child, and the log output with reports built by
 * hand, so failures need not be provoked in the system. The log tests go through `logged`, which
 * sets a filter, captures the records and hands them back for comparison.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hardening/hardening.hpp"
#include "util/log.hpp"

using namespace vantor;
using hardening::Outcome;
using hardening::Step;

// Hardening changes the whole process, so it runs in a child that reports back by exit code.
TEST(Hardening, TurnsOffCoreDumpsAndDumpability) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto report = hardening::harden();
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    // Compares the report with what the kernel now says, so a step reported as applied but without
    // effect fails too.
    bool ok = report[0].step == Step::core_limit && report[0].outcome.kind == Outcome::Kind::applied &&
              report[1].step == Step::dumpable && report[1].outcome.kind == Outcome::Kind::applied &&
              core.rlim_cur == 0 && core.rlim_max == 0 && ::prctl(PR_GET_DUMPABLE) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code has meaning only if the child exited normally; a child killed by a signal stops
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct Seen {
  log::Level level;
  std::string message, step, error;
};

// Changes the process-wide log filter and sets it to "info" at the end, so later tests do not
// inherit the caller's.
std::vector<Seen> logged(const hardening::Report& report, std::string_view filter) {
  log::init(filter);
  std::vector<Seen> seen;
  {
    // Its own block ends the observer before the filter changes again and before `seen`, which it
    // captures by reference, is returned.
    log::Observer obs([&](const log::Record& r) {
      if (r.target != "vantor_hardening") return;
      Seen s{r.level, r.message, {}, {}};
      // Any key other than "step" lands in `error`, which is enough as log_report attaches no
      // third field.
      for (const auto& [k, v] : r.fields) (k == "step" ? s.step : s.error) = v;
      seen.push_back(s);
    });
    hardening::log_report(report);
  }
  log::init("info");
  return seen;
}

TEST(Hardening, ReportsFailureEvenWhenTheOtherStepApplied) {
  // The empty outcome defaults to applied, which logs nothing, so one record is expected from two
  // entries.
  hardening::Report report{hardening::Entry{Step::core_limit, {}},
                           hardening::Entry{Step::dumpable, {Outcome::Kind::failed, IoKind::permission_denied}}};
  auto seen = logged(report, "info");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, log::Level::warn);
  EXPECT_EQ(seen[0].message, "process hardening step failed; core dumps or attaching may be possible");
  EXPECT_EQ(seen[0].step, "dumpable");
  EXPECT_EQ(seen[0].error, "permission denied");
}

TEST(Hardening, NotAvailableStepsShowOnlyAtDebug) {
  hardening::Report report{hardening::Entry{Step::core_limit, {Outcome::Kind::not_available}},
                           hardening::Entry{Step::dumpable, {Outcome::Kind::not_available}}};
  EXPECT_TRUE(logged(report, "info").empty());
  auto seen = logged(report, "debug");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].step, "core-limit");
  EXPECT_EQ(seen[1].step, "dumpable");
  EXPECT_EQ(seen[1].message, "process hardening step not available");
  EXPECT_EQ(seen[1].level, log::Level::debug);
}
