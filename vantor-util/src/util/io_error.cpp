/*
 * Maps I/O error kinds to fixed names and descriptions, turns errno values into kinds, and builds
 * the text shown for an error. Both lookups index one table by the kind's numeric value. The text
 * falls back from the error's own message to the system's message for its code, and then to the
 * table.
 */
#include "util/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace vantor {
namespace {
struct KindInfo { std::string_view name, description; };
// Rows follow the order of IoKind's enumerators, because the lookups use the enum value as the
// index: not_found is 0 and other is 19. A kind added in the middle needs its row at the same
// position, or the kinds after it get the wrong text.
constexpr KindInfo KINDS[] = {
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
    {"Other", "other error"},
};
}  // namespace

std::string_view kind_name(IoKind k) { return KINDS[static_cast<int>(k)].name; }
std::string_view kind_description(IoKind k) { return KINDS[static_cast<int>(k)].description; }

// No errno maps to invalid_data, write_zero or unexpected_eof, so those kinds come only from code
// that names them.
IoKind kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoKind::not_found;
    case EACCES: case EPERM: return IoKind::permission_denied;
    case ECONNREFUSED: return IoKind::connection_refused;
    case ECONNRESET: return IoKind::connection_reset;
    case ECONNABORTED: return IoKind::connection_aborted;
    case ENOTCONN: return IoKind::not_connected;
    case EADDRINUSE: return IoKind::addr_in_use;
    case EADDRNOTAVAIL: return IoKind::addr_not_available;
    case EPIPE: return IoKind::broken_pipe;
    case EEXIST: return IoKind::already_exists;
    case EAGAIN: return IoKind::would_block;
    case EINVAL: return IoKind::invalid_input;
    case ETIMEDOUT: return IoKind::timed_out;
    case EINTR: return IoKind::interrupted;
    case ENOSYS: case EOPNOTSUPP: return IoKind::unsupported;
    case ENOMEM: return IoKind::out_of_memory;
    default: return IoKind::other;
  }
}

std::string IoError::text() const {
  if (!message.empty()) return message;
  if (os_code != 0) {
    char buf[256];
    // This variant may return a static string and leave buf unwritten, so the text is read through
    // m.
    const char* m = ::strerror_r(os_code, buf, sizeof buf);  // GNU variant
    return std::string(m) + " (os error " + std::to_string(os_code) + ")";
  }
  return std::string(kind_description(kind));
}

}  // namespace vantor
