/*
 * Asks the kernel who runs this process, who is at the far end of a socket, and what a folder's
 * type, owner and mode are. make_socket_dir ends in check_socket_dir, so new and existing folders
 * pass the same tests. Failed system calls return their errno, broken folder rules
 * permission_denied.
 */
#include "ipc/peer_identity.hpp"

#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantor::ipc::endpoint {

uid_t current_user() noexcept { return ::geteuid(); }
uid_t current_login_user() noexcept { return ::getuid(); }

Result<uid_t, IoError> peer_process_user(int socket_fd) noexcept {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return unexpected(IoError::from_errno(errno));
  if (len != sizeof cred) return unexpected(IoError::with_message(IoKind::invalid_data, "short peer credentials"));
  return cred.uid;
}

Result<void, IoError> check_socket_dir(const std::filesystem::path& dir, uid_t owner) {
  struct stat st {};
  const std::string quoted = "\"" + dir.string() + "\"";
  // lstat does not follow a link, so a link to a fit folder fails the directory test.
  if (::lstat(dir.c_str(), &st) != 0) return unexpected(IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode))
    return unexpected(IoError::with_message(IoKind::permission_denied, quoted + " is not a directory"));
  if (st.st_uid != owner)
    return unexpected(IoError::with_message(IoKind::permission_denied, quoted + " belongs to another account"));
  // The mask keeps the setuid, setgid and sticky bits, so 1700 is refused as well.
  if (const unsigned mode = st.st_mode & 07777; mode != 0700) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    return unexpected(IoError::with_message(IoKind::permission_denied,
                                            quoted + " has mode " + octal + "; it must be 0700 (private)"));
  }
  return {};
}

Result<void, IoError> make_socket_dir(const std::filesystem::path& dir, uid_t owner) {
  // EEXIST may also mean a file or a link; the check below decides.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(IoError::from_errno(errno));
  return check_socket_dir(dir, owner);
}

}  // namespace vantor::ipc::endpoint
