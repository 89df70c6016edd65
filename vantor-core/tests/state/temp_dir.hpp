#pragma once
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vantor::testing {

// Where temporary directories are made; a test that makes thousands of short-lived
// stores may point it at a memory file system for its own run.
inline std::string& temp_base() {
  static std::string base = "/tmp";
  return base;
}

struct TempDir {
  TempDir() : TempDir(temp_base()) {}
  explicit TempDir(const std::string& base) {
    std::string tmpl = base + "/lstate-test-XXXXXX";
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

inline void write_file(const std::filesystem::path& p, const std::string& content, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary) << content;
  ::chmod(p.c_str(), mode);
}

// Read a block at a time: a byte-wise stream iterator takes seconds over a large file on a busy machine.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out;
  std::vector<char> block(1 << 20);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
    out.append(block.data(), static_cast<std::size_t>(in.gcount()));
  return out;
}

// Where two files part ways, compared a block at a time; empty when they hold the same bytes.
inline std::string file_difference(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x) return "cannot open " + a.string();
  if (!y) return "cannot open " + b.string();
  std::vector<char> bx(1 << 20), by(1 << 20);
  for (std::uint64_t at = 0;;) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    const auto nx = static_cast<std::size_t>(x.gcount()), ny = static_cast<std::size_t>(y.gcount());
    const auto n = std::min(nx, ny);
    if (std::memcmp(bx.data(), by.data(), n) != 0) {
      const auto m = std::mismatch(bx.begin(), bx.begin() + static_cast<std::ptrdiff_t>(n), by.begin());
      return "the bytes differ from offset " + std::to_string(at + static_cast<std::uint64_t>(m.first - bx.begin()));
    }
    if (nx != ny) return "one file ends at offset " + std::to_string(at + n);
    if (n == 0) return "";
    at += n;
  }
}

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace vantor::testing
