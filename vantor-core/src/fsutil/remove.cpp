/*
 * Removes a path with unlink and reports failures other than absence as an IoError.
 */
#include "fsutil/remove.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantor::fsutil {

Result<void, IoError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return unexpected(IoError::from_errno(errno));
}

Result<void, IoError> remove_file_if_present(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return unexpected(IoError::from_errno(errno));
  }
  // A file that vanishes after the lstat still counts as success, through remove_file's own ENOENT
  // case.
  return remove_file(path);
}

}  // namespace vantor::fsutil
