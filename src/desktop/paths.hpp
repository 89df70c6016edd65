#pragma once
// Where the desktop program keeps its files: the XDG base directories, and the
// application data folder named by the application identifier.
#include <filesystem>

#include "desktop/env.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"

namespace brindlex::desktop {

// The user's home: $HOME when it is an absolute path, else the password database's entry.
vantor::Result<std::filesystem::path, vantor::IoError> home_dir(const Env& env);

// $XDG_DATA_HOME, or ~/.local/share; a relative value is ignored, as the XDG rules say.
vantor::Result<std::filesystem::path, vantor::IoError> data_home(const Env& env);
// $XDG_CONFIG_HOME, or ~/.config.
vantor::Result<std::filesystem::path, vantor::IoError> config_home(const Env& env);

// The roaming application data: $APPDATA when set (it must then be absolute), else the
// config home.
vantor::Result<std::filesystem::path, vantor::IoError> roaming_home(const Env& env);

// <roaming home>/me.brindlex.desktop, created (with missing parents) mode 0700. An existing
// folder is used as it is, provided it is a directory. The files an earlier version kept
// in <data home>/me.brindlex.desktop are moved in, unless the new folder has its own.
vantor::Result<std::filesystem::path, vantor::IoError> app_data_dir(const Env& env);

// Creates dir and its missing parents, each new one mode 0700; fails when a component
// exists but is not a directory.
vantor::Result<void, vantor::IoError> make_private_dirs(const std::filesystem::path& dir);

}  // namespace brindlex::desktop
