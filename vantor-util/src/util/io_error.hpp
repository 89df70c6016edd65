#pragma once
// The I/O error shared by files, directories, key stores and byte streams: a standard
// kind, and either a message of its own, an operating-system error code, or neither.
#include <cstdint>
#include <string>
#include <string_view>

namespace vantor {

enum class IoKind : std::uint8_t {
  not_found, permission_denied, connection_refused, connection_reset, connection_aborted,
  not_connected, addr_in_use, addr_not_available, broken_pipe, already_exists, would_block,
  invalid_input, invalid_data, timed_out, write_zero, interrupted, unsupported,
  unexpected_eof, out_of_memory, other,
};

// "NotFound", "PermissionDenied", ... (the kind's name).
std::string_view kind_name(IoKind k);
// "entity not found", "write zero", ... (the kind's description).
std::string_view kind_description(IoKind k);
IoKind kind_from_errno(int err);

struct IoError {
  IoKind kind = IoKind::other;
  std::string message;  // own message; empty when there is none
  int os_code = 0;      // errno; 0 when there is none

  static IoError from_errno(int err) { return IoError{kind_from_errno(err), {}, err}; }
  static IoError with_message(IoKind k, std::string_view m) { return IoError{k, std::string(m), 0}; }
  static IoError bare(IoKind k) { return IoError{k, {}, 0}; }

  // Own message; or the system's message for the code, " (os error N)"; or the
  // kind's description.
  std::string text() const;
};

}  // namespace vantor
