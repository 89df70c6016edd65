#pragma once
// Who is at the other end of a local socket, and whether a folder may hold our socket.
// On this platform an account is a uid: the socket's folder being ours alone (0700)
// stands for an access list, and the kernel's SO_PEERCRED names the peer's uid.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "util/io_error.hpp"
#include "util/result.hpp"

namespace vantor::ipc::endpoint {

// The effective uid: what a server admits and what owns the files it creates.
uid_t current_user() noexcept;
// The real uid: what a client expects the engine it attaches to to run as.
uid_t current_login_user() noexcept;

// The uid of the process at the other end of a connected Unix socket, as the kernel
// recorded it when the connection was made.
Result<uid_t, IoError> peer_process_user(int socket_fd) noexcept;

// A folder fit to hold the socket: a real directory (not a link), owned by `owner`,
// with mode 0700 exactly. The error says which rule failed, quoting the path.
Result<void, IoError> check_socket_dir(const std::filesystem::path& dir, uid_t owner);

// Creates the folder with mode 0700 when it is missing (its parent must exist), then
// checks it as above; an existing folder is never changed.
Result<void, IoError> make_socket_dir(const std::filesystem::path& dir, uid_t owner);

}  // namespace vantor::ipc::endpoint
