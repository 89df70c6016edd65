#pragma once
// How often threads of this process woke: the kernel's count of their voluntary context
// switches, for tests that an idle part sleeps.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vantor::testing {

// Voluntary context switches so far of this process's threads that carry `name`.
inline unsigned long switches_of_threads_named(std::string_view name) {
  unsigned long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    if (!std::getline(comm, n) || n != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoul(line.substr(line.find(':') + 1));
  }
  return total;
}

}  // namespace vantor::testing
