#pragma once
// File removal where "nothing there" counts as removed. A refusal (EACCES, EPERM) is
// final at once: no other process can hold a file against deletion here.
#include <filesystem>

#include "util/io_error.hpp"
#include "util/result.hpp"

namespace vantor::fsutil {

// unlink; a missing file is success.
Result<void, IoError> remove_file(const std::filesystem::path& path);
// Looks without following links first; nothing at the path is success.
Result<void, IoError> remove_file_if_present(const std::filesystem::path& path);

}  // namespace vantor::fsutil
