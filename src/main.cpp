// brindlex: the desktop program.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hardening/hardening.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "version.hpp"

namespace {

constexpr const char* LOG_FILTER_VAR = "BRINDLEX_LOG";

// One bad directive discards the whole variable: a half-applied filter would hide
// exactly the events someone asked to see.
void install_logging() {
  const char* raw = std::getenv(LOG_FILTER_VAR);
  if (raw && vantor::unicode::is_valid_utf8(raw) && vantor::log::init(raw).empty()) return;
  vantor::log::init("info");
}

}  // namespace

int main(int argc, char** argv) {
  // Only the element right after the program name is looked at, and only for an exact match.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("brindlex-desktop %s (engine %s)\n", brindlex::DESKTOP_VERSION, brindlex::ENGINE_VERSION);
    return 0;
  }
  install_logging();
  vantor::hardening::log_report(vantor::hardening::harden());

  std::fprintf(stderr, "brindlex: the desktop shell is not part of this build\n");
  return 1;
}
