#pragma once
// One running program per user. The first start takes an exclusive lock beside a Unix
// socket in the user's private runtime folder (the engine endpoint's folder rules:
// $XDG_RUNTIME_DIR when it is ours and 0700, else /tmp/brindlex-<uid>) and answers on
// the socket; a later start finds the lock taken, hands its argument list over the
// socket and ends. Both sides check the other's uid through SO_PEERCRED before
// trusting a byte.
//
// An update passes the lock and the socket on to the new program, which adopts them:
// between the old program and the new one they are never free, and later starts wait
// in the socket's queue for whichever ends up running.
//
// Wire form of a hand-over: u32 count, then per argument u32 length and the bytes
// (big-endian, arguments need not be UTF-8); the first instance answers one byte once
// it has taken the list.
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "desktop/env.hpp"
#include "rt/runtime.hpp"
#include "util/result.hpp"

namespace brindlex::desktop::single_instance {

using ArgList = std::vector<std::string>;

inline constexpr std::size_t MAX_ARGS = 1024;
inline constexpr std::size_t MAX_TOTAL_BYTES = 256 * 1024;

struct GuardError {
  std::string text;  // for standard error
};

// The first instance: holds the lock and the socket until destroyed.
class Primary {
 public:
  ~Primary();
  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;

  // Starts answering later starts; each one's list (program path first) goes to on_args,
  // on a runtime thread. Until this is called later starts wait in the socket's backlog.
  void serve(std::function<void(ArgList)> on_args);
  const std::string& socket_path() const;

  // The descriptors a restart passes on (-1 when gone).
  struct Passed {
    int lock_fd = -1;
    int socket_fd = -1;
  };
  // For the restart into a new version, callable from any thread, even after the
  // guard is gone: hold() stops taking later starts (they stay queued) and gives the
  // descriptors; resume() takes them again.
  struct Handover {
    std::function<Passed()> hold;
    std::function<void()> resume;
  };
  Handover handover();

  struct State;
  explicit Primary(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// This start's list went to the running instance.
struct HandedOver {};

using Outcome = std::variant<std::unique_ptr<Primary>, HandedOver>;

// The socket's folder and names for this user; an error when no private folder can be used.
struct Paths {
  std::string socket;
  std::string lock;
};
vantor::Result<Paths, GuardError> paths(const Env& env);

// A lock and a socket an old version passed on; -1 for what it did not pass.
struct Adopt {
  int lock_fd = -1;
  int socket_fd = -1;
};

// Takes the lock and the socket, or hands `args` to the instance that holds them.
// With `adopt`, descriptors that are this user's lock (held) and socket are taken
// over instead; ones that are not are closed and the usual way is taken.
vantor::Result<Outcome, GuardError> acquire(vantor::rt::Runtime& rt, const Env& env, const ArgList& args,
                                            Adopt adopt = {});

}  // namespace brindlex::desktop::single_instance
