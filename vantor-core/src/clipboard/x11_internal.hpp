#pragma once
// Shared by the two X11 clipboard files only: connections, atoms, reading a
// selection and serving ours. Nothing else includes Xlib.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/backend.hpp"
#include "clipboard/x11_decode.hpp"

namespace vantor::clipboard::x11::detail {

using Deadline = std::chrono::steady_clock::time_point;
// How long one whole read may take, every conversion and chunk of it together: an
// owner that trickles its data must not hold the reader any longer.
inline constexpr std::chrono::seconds READ_TIMEOUT{2};
// How long any other exchange with the server may take (opening a connection, taking
// ownership, answering a requestor, closing): a server that is stopped, not gone,
// would otherwise hold the caller until it resumes.
inline constexpr std::chrono::seconds ROUND_TRIP_TIMEOUT{2};

struct Atoms {
  Atom clipboard = None, targets = None, utf8 = None, string = XA_STRING, incr = None, hint = None,
       property = None, multiple = None;
  static Atoms intern(Display* d);
};

// One X connection with its own error handling: protocol errors on it are ignored
// (a requestor may vanish while we answer it) and an I/O error marks it broken
// instead of ending the process. A broken connection is abandoned, never closed:
// after an I/O error libX11 keeps the display's user lock on the thread that met it,
// so XCloseDisplay from any other thread would wait forever.
// Why an open gave nothing: the display refused or went away, or it took the
// connection and did not answer by the deadline (a server that is busy or stopped).
enum class OpenFailure : std::uint8_t { refused, no_answer };

class Connection {
 public:
  // None when the display cannot be reached, or does not answer by the deadline;
  // `why`, when given, says which.
  static std::unique_ptr<Connection> open(const std::string& name, Deadline deadline, OpenFailure* why = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return dpy_; }
  Window window() const { return win_; }
  const Atoms& atoms() const { return atoms_; }
  bool broken() const { return broken_->load(); }
  int fd() const { return ConnectionNumber(dpy_); }
  // Requests per XChangeProperty we may send, in bytes.
  std::size_t max_property_bytes() const;

 private:
  friend class Bound;
  static std::unique_ptr<Connection> open_now(const std::string& name, Deadline deadline);
  Connection() = default;
  Display* dpy_ = nullptr;
  Window win_ = None;
  Atoms atoms_;
  std::shared_ptr<std::atomic<bool>> broken_ = std::make_shared<std::atomic<bool>>(false);
};

// Bounds every Xlib call made on a connection while it lives: when the deadline
// passes first, the connection's socket is shut down, so a call that waits for a
// server that stopped answering meets an I/O error and returns, and the connection
// is broken, to be abandoned as after a lost server.
class Bound {
 public:
  Bound(const Connection& c, Deadline deadline);
  ~Bound();
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

 private:
  std::uint64_t id_;
};
inline Deadline round_trip_deadline() { return std::chrono::steady_clock::now() + ROUND_TRIP_TIMEOUT; }

// Xlib writes to its socket without MSG_NOSIGNAL: a server that went away would end
// the process with SIGPIPE. While one of these lives, the calling thread holds that
// signal blocked, and one that arrived meanwhile is taken before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  bool was_blocked_ = false;
};

// Whether the descriptor became readable before the deadline.
bool wait_readable(int fd, Deadline deadline);

// The current selection as text; Unreadable when the owner has not handed it over by
// the deadline or the connection broke. private_checks: a selection carrying the
// password hint is no text.
TextRead read_text(Connection& c, bool private_checks, Deadline deadline);

// What we own while we own the selection.
struct Owned {
  std::string text;
  bool is_private = false;
  Owned(std::string t, bool p) : text(std::move(t)), is_private(p) {}
  Owned(const Owned&) = default;
  Owned(Owned&&) noexcept = default;
  Owned& operator=(const Owned&) = default;
  Owned& operator=(Owned&&) noexcept = default;
  ~Owned();
};
void serve_request(Connection& c, const XSelectionRequestEvent& req, const std::optional<Owned>& owned);

}  // namespace vantor::clipboard::x11::detail
