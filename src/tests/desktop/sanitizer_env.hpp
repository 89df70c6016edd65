#pragma once
// A child started with an environment of the test's own still gets the sanitizer
// settings of the test run (suppressions, symbolizer), so a sanitized build of the
// program reports the way the tests do.
#include <cstdlib>
#include <string>
#include <vector>

namespace brindlex::testing {

inline std::vector<std::string> with_sanitizer_env(std::vector<std::string> env) {
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"}) {
    const std::string key = std::string(name) + "=";
    bool given = false;
    for (const auto& e : env) given = given || e.rfind(key, 0) == 0;
    if (const char* v = std::getenv(name); v && !given) env.push_back(key + v);
  }
  return env;
}

}  // namespace brindlex::testing
