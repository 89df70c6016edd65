#pragma once
// Everything of the clipboard engine that may block runs as a job on the blocking
// pool: the body (a plain function, run and tested as is) and its runner, which the
// engine's tasks await. Runners start one job at a time, so the clipboard never holds
// more than one blocking thread. Locked jobs hold the clipboard mutex from first step to last;
// a job that leaves by an exception poisons it, and from then on every locked job
// answers Io "clipboard mutex poisoned" (forget_echo_job quietly does nothing). A
// runner whose job ended abnormally answers that same error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "clipboard/engine.hpp"

namespace vantor::clipboard::engine {

inline constexpr std::string_view CLIPBOARD_MUTEX_POISONED = "clipboard mutex poisoned";
state::StateError clipboard_poisoned();

struct ApplyReport {
  std::uint64_t text_len = 0;
  bool written = false;  // the text went to the OS clipboard
  ClipboardApplyOutcome outcome = ClipboardApplyOutcome::Policy;
  std::int64_t received_at_ms = 0;  // of the last received item after the apply; 0 without
};

// Bodies.
// Nothing when the text is the echo of an item the engine just wrote.
Result<std::optional<ClipboardItem>, state::StateError> local_change_job(ClipboardEngine& e, std::string_view text);
Result<ClipboardItem, state::StateError> stamp_text_job(ClipboardEngine& e, std::string_view text);
Result<ApplyReport, state::StateError> apply_job(ClipboardEngine& e, std::string_view origin,
                                                 const ClipboardItem& item, std::uint64_t size_bound);
// Each peer's clip_send, in the given order; the first store error instead.
Result<std::vector<bool>, state::StateError> send_flags_job(ClipboardEngine& e, const std::vector<std::string>& peers);
void forget_echo_job(ClipboardEngine& e);
// The backend's read outcome, unchanged, read on the blocking pool; Io "clipboard mutex
// poisoned" when the worker delivered nothing. Takes no clipboard job permit.
boost::asio::awaitable<Result<TextRead, state::StateError>> current_clipboard_text(
    rt::Runtime& rt, std::shared_ptr<ClipboardBackend> backend);
bool private_copy_job(std::shared_ptr<ClipboardBackend> backend, std::string text);
void clear_private_copy_job(std::shared_ptr<ClipboardBackend> backend, const Hash32& hash);
void stop_backend_job(std::shared_ptr<ClipboardBackend> backend);

// Runners: the body on the blocking pool, awaited.
boost::asio::awaitable<Result<std::optional<ClipboardItem>, state::StateError>> run_local_change_job(EnginePtr e,
                                                                                                   std::string text);
// wipe_text: the caller's text is private to it (the current clipboard): wiped after.
enum class WipeText : std::uint8_t { no, yes };
boost::asio::awaitable<Result<ClipboardItem, state::StateError>> run_stamp_text_job(EnginePtr e, std::string text,
                                                                                  WipeText wipe_text);
boost::asio::awaitable<Result<ApplyReport, state::StateError>> run_apply_job(EnginePtr e, std::string origin,
                                                                           ClipboardItem item,
                                                                           std::uint64_t size_bound);
boost::asio::awaitable<Result<std::vector<bool>, state::StateError>> run_send_flags_job(EnginePtr e,
                                                                                      std::vector<std::string> peers);
boost::asio::awaitable<void> run_forget_echo_job(EnginePtr e);
// Not awaited by its caller (the sync switch).
void spawn_forget_echo_job(EnginePtr e);
// False when the job did not run to its end.
boost::asio::awaitable<bool> run_private_copy_job(EnginePtr e, std::string text);
boost::asio::awaitable<void> run_clear_private_copy_job(EnginePtr e, Hash32 hash);
boost::asio::awaitable<void> run_stop_backend_job(EnginePtr e);
// The backend's read, as is; Io "clipboard mutex poisoned" when the job did not end.
boost::asio::awaitable<Result<TextRead, state::StateError>> read_text_job(EnginePtr e);

}  // namespace vantor::clipboard::engine
