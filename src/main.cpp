// brindlex: the desktop program.
#include <cstdio>
#include <cstring>

#include "version.hpp"

int main(int argc, char** argv) {
  // Only the very first argument is looked at here, and only for an exact match.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", brindlex::VERSION);
    return 0;
  }
  std::fprintf(stderr, "brindlex %s: the desktop shell is not built yet; try --version\n", brindlex::VERSION);
  return 2;
}
