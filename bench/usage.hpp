#pragma once
// CPU time and context switches from getrusage, shared by the benchmarks.
#include <sys/resource.h>

#include <string>

namespace bench {

// CPU time and context switches of a process, or of its waited-for children.
struct Usage {
  double cpu_s = 0;
  double voluntary = 0, involuntary = 0;
  double wall_s = 0;  // set where it was timed: cpu_s / wall_s is the cores kept busy
  double cores() const { return wall_s > 0 ? cpu_s / wall_s : 0; }
  std::string by_thread;  // where it was timed: thread_busy()
};

inline Usage usage_of(int who) {
  struct rusage ru {};
  ::getrusage(who, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return Usage{s(ru.ru_utime) + s(ru.ru_stime), static_cast<double>(ru.ru_nvcsw), static_cast<double>(ru.ru_nivcsw), 0, {}};
}

inline Usage since(const Usage& before, const Usage& after) {
  return Usage{after.cpu_s - before.cpu_s, after.voluntary - before.voluntary, after.involuntary - before.involuntary, 0, {}};
}

}  // namespace bench
