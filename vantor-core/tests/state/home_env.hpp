#pragma once
// A made-up home for the length of a test: HOME points into a temporary directory and
// the XDG folder variables are unset, so the defaults below HOME apply. Set it before
// any runtime thread starts; the old values come back at the end.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vantor::testing {

class HomeEnv {
 public:
  explicit HomeEnv(const std::filesystem::path& home) {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
      const char* v = ::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  HomeEnv(const HomeEnv&) = delete;
  HomeEnv& operator=(const HomeEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vantor::testing
