#pragma once
// Owns one file descriptor and closes it when it goes: every early return of code that
// opens files and sockets by hand stays free of leaks.
#include <unistd.h>

#include <utility>

namespace vantor {

struct UniqueFd {
  int fd = -1;
  explicit UniqueFd(int f = -1) : fd(f) {}
  UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~UniqueFd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor over; this no longer closes it.
  int release() { return std::exchange(fd, -1); }
};

}  // namespace vantor
