#pragma once
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vantor::testing {

// Where temporary directories are made; a test that makes thousands of short-lived
// stores may point it at a memory file system for its own run.
inline std::string& temp_base() {
  static std::string base = "/tmp";
  return base;
}

struct TempDir {
  TempDir() {
    std::string tmpl = temp_base() + "/lstate-test-XXXXXX";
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

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace vantor::testing
