// In a build with the undefined-behaviour sanitizer, its first report must end the
// program: a report that only prints lets the test that caused it pass.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>

#ifdef VANTOR_UNDEFINED_SANITIZER

namespace {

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

}  // namespace

#endif
