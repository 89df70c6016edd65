// brindlex: the desktop program.
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>

#include "desktop/single_instance.hpp"
#include "desktop/startup.hpp"
#include "hardening/hardening.hpp"
#include "version.hpp"

namespace {

namespace desktop = brindlex::desktop;

}  // namespace

int main(int argc, char** argv) {
  // Only the element right after the program name is looked at, and only for an exact match.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("brindlex-desktop %s (engine %s)\n", brindlex::DESKTOP_VERSION, brindlex::ENGINE_VERSION);
    return 0;
  }
  desktop::install_logging(desktop::process_env);
  vantor::hardening::log_report(vantor::hardening::harden());

  if (auto why = desktop::missing_display(desktop::process_env)) {
    std::fprintf(stderr, "%s\n", why->c_str());
    return 1;
  }
  vantor::rt::Runtime rt;
  const desktop::single_instance::ArgList args(argv, argv + argc);
  auto guard = desktop::single_instance::acquire(rt, desktop::process_env, args);
  if (!guard) {
    std::fprintf(stderr, "brindlex: %s\n", guard.error().text.c_str());
    return 1;
  }
  if (std::holds_alternative<desktop::single_instance::HandedOver>(*guard)) return 0;

  std::fprintf(stderr, "brindlex: the desktop shell is not part of this build\n");
  return 1;
}
