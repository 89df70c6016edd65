#pragma once
// Helpers shared by the sender's source files only.
#include <chrono>

#include "protocol/error_code.hpp"
#include "transfer/sender.hpp"

namespace vantor::transfer::sender::detail {

namespace ps = protocol::session;

constexpr std::string_view DB_POISONED = "state.db mutex poisoned";

// Runs one store call under the state.db mutex; the mutex is released on return.
template <class F>
auto with_db(SenderState& s, F&& fn) -> decltype(fn(std::declval<::vantor::store::Connection&>())) {
  auto held = s.db.lock();
  if (!held) return unexpected(EngineError::io_other(DB_POISONED));
  return fn((*held)->connection);
}

inline std::optional<std::string> staging_text(const SenderState& s) { return s.staging_dir; }

inline Instant mono_now() { return std::chrono::steady_clock::now(); }

inline EResult<void> crash_check(const SenderState& s, ::vantor::engine::CrashPoint p) {
  if (s.crash->stop_at(p)) return unexpected(EngineError::injected_crash(p));
  return {};
}

inline bool is_finished(OutgoingState st) { return store::is_terminal(st); }

// The file at the row's path is still the one that was hashed.
bool stamp_matches(const fs::FileStamp& stamp, const OutgoingTransferRow& row);
bool source_matches(fs::HookFile& file, const OutgoingTransferRow& row);

// Opens the row's source through the hook with the sender's staging rule.
Result<std::unique_ptr<fs::HookFile>, IoError> open_source(SenderState& s, const std::string& path);

void notice(Effects& fx, std::uint8_t kind, std::uint32_t code, const TransferId& id, const std::string& peer);

ps::Message cancel_msg(const TransferId& id, std::uint32_t code);
ps::Message pause_msg(const TransferId& id);
// Notes our PAUSE as told on `stream`'s session, else on the peer's current one.
void note_pause_told(SenderState& s, const std::string& peer, const TransferId& id, std::optional<StreamRef> stream);
void note_cancel_told(SenderState& s, const std::string& peer, const TransferId& id, std::optional<StreamRef> stream);

// The receiver's word about a transfer (or its answer to our status question), its
// record refused: the latest one is heard again once writes may work
// (retake_unrecorded). An end stays held whatever the receiver says after it: its row
// ends there all the same, and a finished row here would have taken no later word.
void hold_if_refused(SenderState& s, const EngineError& err, const std::string& peer, const TransferId& id,
                     ps::Message word);

// A message on `key` for an entry still waiting for the runner to bind it to the stream
// its offer opened: held, and true. False when the entry is bound, or is none of ours.
bool hold_early(SenderState& s, const std::string& peer, StreamRef key, const TransferId& id, ps::Message m);

}  // namespace vantor::transfer::sender::detail
