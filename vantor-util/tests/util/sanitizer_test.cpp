// The sanitizer builds must fail a test on what they find: the undefined-behaviour
// sanitizer's first report ends the program, and a leak of ours is reported even when
// GLib allocated it for us.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {

#ifdef VANTOR_UNDEFINED_SANITIZER

int add_one(int v) {
  volatile int one = 1;  // not folded away at compile time
  return v + one;
}

TEST(UndefinedSanitizer, FirstReportEndsTheProgram) {
  EXPECT_DEATH(
      {
        volatile int big = INT_MAX;
        const int wrapped = add_one(big);
        std::fprintf(stderr, "went on after the report: %d\n", wrapped);
      },
      "signed integer overflow");
}

#endif

#ifdef VANTOR_LEAK_PROBE

struct Probe {
  int status = -1;
  std::string output;
};

// Runs the probe with the tree's suppressions, unwinding as the tests that run GLib code
// do (it links the same full_unwind.cpp). G_SLICE as the asan test preset sets it: GLib 2.74
// hands GVariants and GObjects out of slabs of its own that stay reachable, so a forgotten
// one is never a leak unless slices come from malloc.
Probe run_probe(const std::string& what) {
  const std::string cmd = std::string("env ASAN_OPTIONS=detect_leaks=1") +
                          " LSAN_OPTIONS=suppressions=" VANTOR_SOURCE_ROOT "/cmake/lsan.supp" +
                          " G_SLICE=always-malloc '" VANTOR_LEAK_PROBE "' " + what + " 2>&1";
  Probe p;
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) return p;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) p.output.append(buf, n);
  p.status = ::pclose(out);
  return p;
}

struct LeakCase {
  const char* what;
  const char* allocated_by;  // the GLib function seen in the report's stack
};
const LeakCase leaks[] = {
    {"string", "g_strdup"},
    {"variant", "g_variant_new_string"},
    {"object", "g_object_new"},
};

TEST(LeakSanitizer, OurLeaksThroughGLibAreReported) {
  for (const auto& c : leaks) {
    SCOPED_TRACE(c.what);
    const Probe p = run_probe(c.what);
    ASSERT_TRUE(WIFEXITED(p.status)) << p.output;
    EXPECT_NE(WEXITSTATUS(p.status), 0) << p.output;
    EXPECT_THAT(p.output, testing::HasSubstr("ERROR: LeakSanitizer: detected memory leaks"));
    EXPECT_THAT(p.output, testing::HasSubstr(c.allocated_by));
    EXPECT_THAT(p.output, testing::HasSubstr("leak_probe.cpp"));
  }
}

TEST(LeakSanitizer, AProbeThatForgetsNothingPasses) {
  const Probe p = run_probe("nothing");
  ASSERT_TRUE(WIFEXITED(p.status)) << p.output;
  EXPECT_EQ(WEXITSTATUS(p.status), 0) << p.output;
  EXPECT_THAT(p.output, testing::Not(testing::HasSubstr("LeakSanitizer")));
}

#endif

}  // namespace
