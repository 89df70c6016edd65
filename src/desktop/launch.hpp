#pragma once
// Starting helper programs (the desktop's opener) without a shell: the program and its
// arguments go to posix_spawn as an argument vector, so a name chosen by a peer is never
// parsed as a command.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace brindlex::desktop {

// Starts `program` (looked up in PATH) with `args` and does not wait for it: a detached
// thread reaps it. False when it could not be started. Its output is discarded.
bool launch_detached(const std::string& program, const std::vector<std::string>& args);

// Opens a web address or a local folder with the desktop's default handler (xdg-open).
bool open_with_default_handler(const std::string& target);

// The same, waiting for the opener's verdict: false when it could not start or ended
// with a failure (no handler for the target). An opener still running after `bound` is
// taken to be showing the target, and is reaped later.
bool open_and_confirm(const std::string& target, std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace brindlex::desktop
