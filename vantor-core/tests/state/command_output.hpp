#pragma once
// Outside tools run the way a user would run them, for tests that compare with them.
#include <cstdio>
#include <filesystem>
#include <string>

namespace vantor::testing {

// What a shell command prints on standard output; empty when it cannot run.
inline std::string command_output(const std::string& cmd) {
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// A file's BLAKE3 digest as b3sum prints it (64 hex digits); empty without b3sum.
inline std::string b3sum(const std::filesystem::path& p) {
  return command_output("b3sum --no-names '" + p.string() + "' 2>/dev/null").substr(0, 64);
}

}  // namespace vantor::testing
