// A data race planted across the shell's hop to the main loop, for the ThreadSanitizer
// build's check that its suppressions still let it see the program's own code on both
// sides of that hop: a thread standing in for the runtime writes one int, posts a job
// that writes it on the main loop, and writes it again later without any lock. A
// ThreadSanitizer build that reports nothing here is blind to that boundary.
#include <chrono>
#include <cstdio>
#include <thread>

#include "shell/shell.hpp"

namespace brindlex::shell {
const AssetTable& test_assets();
}

namespace {

class NoCommands final : public brindlex::shell::CommandHandler {
 public:
  void invoke(std::string, brindlex::shell::Json, brindlex::shell::CommandReply reply) override {
    reply(brindlex::shell::Json(nullptr));
  }
};

}  // namespace

// Written on both threads, guarded by nothing; outside the anonymous namespace and read
// at the end, so the compiler keeps every write.
int planted = 0;

namespace {
// Not inlined, so the report names the main-loop side.
[[gnu::noinline]] void write_on_runtime_thread(int value) { planted = value; }
[[gnu::noinline]] void write_on_main_loop(int value) { planted = value; }
}  // namespace

int main() {
  NoCommands commands;
  brindlex::shell::Options options;
  options.assets = &brindlex::shell::test_assets();
  options.commands = &commands;
  auto created = brindlex::shell::Shell::create(std::move(options));
  if (!created) {
    std::fprintf(stderr, "post_race: %s\n", created.error().c_str());
    return 1;
  }
  auto& shell = **created;
  std::thread runtime([&shell] {
    write_on_runtime_thread(1);
    shell.post([] { write_on_main_loop(2); });
    // Long enough for the job to have run; a sleep orders nothing for ThreadSanitizer.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    write_on_runtime_thread(3);
    shell.request_exit(0);
  });
  const int code = shell.run();
  runtime.join();
  std::printf("%d\n", planted);
  return code;
}
