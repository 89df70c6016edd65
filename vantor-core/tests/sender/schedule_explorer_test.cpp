// The schedule explorer over a few thousand seeds; more run from bench/explore_schedules.
#include <cstdlib>

#include "schedule_explorer.hpp"

namespace vantor::transfer::sender::testing {
namespace {

std::uint64_t from_env(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(ScheduleExplorer, EverySeededScheduleComesToRestAgreeingAndDeliversOnceLetGo) {
  const std::uint64_t first = from_env("BRINDLEX_EXPLORE_FIRST_SEED", 1);
  const std::uint64_t count = from_env("BRINDLEX_EXPLORE_SCHEDULES", 2000);
  int failures = 0;
  // Thousands of stores made and dropped: kept off the disk, whose flushes would be most
  // of the time. The files are still files, flushed and renamed as on any disk.
  const std::string base = ::vantor::testing::temp_base();
  if (std::filesystem::is_directory("/dev/shm")) ::vantor::testing::temp_base() = "/dev/shm";
  const auto started = std::chrono::steady_clock::now();
  auto world = std::make_unique<ExplorerWorld>();
  for (std::uint64_t seed = first; seed < first + count && failures < 5; ++seed) {
    auto out = ScheduleExplorer(*world, seed).run();
    if (out.ok) continue;
    ++failures;
    world = std::make_unique<ExplorerWorld>();  // what a failed schedule left is not the next one's
    ADD_FAILURE() << out.why << "\nlast steps:\n" << out.trace;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ::vantor::testing::temp_base() = base;
  std::cout << "explored " << count << " schedules from seed " << first << " in " << ms.count() << " ms\n";
}

}  // namespace
}  // namespace vantor::transfer::sender::testing
