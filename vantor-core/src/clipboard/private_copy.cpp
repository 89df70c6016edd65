/*
 * Puts a short-lived private text on the clipboard and removes it again on request, on expiry or
 * at stop. The record in private_copy names the text by hash, handle and generation. Whoever takes
 * the record out under the lock then asks the backend to clear the clipboard, with the lock
 * released first. The sync switch and access to the last received item are handled here as well.
 */
#include "clipboard/private_copy.hpp"

#include <boost/asio/co_spawn.hpp>

#include "clipboard/jobs.hpp"

namespace vantor::clipboard::engine {

namespace asio = boost::asio;
using asio::awaitable;

std::optional<ReceivedItem> current_item(ClipboardEngine& e) {
  auto held = e.received.lock();
  if (!held) return std::nullopt;
  return **held;
}

// The setting is stored first, so an apply job that reads it afterwards already sees the new
// value.
void apply_settings(const EnginePtr& e, bool enabled) {
  e->settings->clipboard_sync.store(enabled);
  spawn_forget_echo_job(e);
  if (!enabled) discard_latest(*e->latest.lock_ignoring_poison());  // nothing for reconnecting peers
  if (e->backend) e->backend->set_enabled(enabled);
}

namespace {

// Empties the clipboard of a taken record, if it still holds that text.
awaitable<void> clear_taken_copy(EnginePtr e, std::optional<PrivateCopy> taken) {
  if (!taken || !e->backend) co_return;
  co_await run_clear_private_copy_job(std::move(e), taken->hash);
}

}  // namespace

// Without a handle any record is taken, with one only the matching record. Taking it under the
// lock means that an expiry and a clear cannot both get the same record.
awaitable<void> clear_private_copy(EnginePtr e, std::optional<InvitationHandle> handle) {
  std::optional<PrivateCopy> taken;
  {
    auto held = e->private_copy.lock_ignoring_poison();
    if (held->record && (!handle || held->record->handle == *handle)) taken = std::exchange(held->record, std::nullopt);
  }
  co_await clear_taken_copy(std::move(e), taken);
}

// The generation ties the timer to one copy. If copy 5 was replaced by copy 6, the timer of 5
// finds 6 and leaves it alone.
awaitable<void> expire_private_copy(EnginePtr e, std::uint64_t generation) {
  co_await e->clock->sleep_for(PRIVATE_COPY_LIFETIME);
  std::optional<PrivateCopy> taken;
  {
    auto held = e->private_copy.lock_ignoring_poison();
    if (held->record && held->record->generation == generation) taken = std::exchange(held->record, std::nullopt);
  }
  co_await clear_taken_copy(std::move(e), taken);
}

awaitable<bool> copy_private(EnginePtr e, std::string text, InvitationHandle handle) {
  if (!e->backend) {
    wipe(text);
    co_return false;
  }
  // All three capabilities are required, and this is settled before an earlier private copy is
  // cleared.
  const auto caps = e->backend->capabilities();
  if (!caps || !caps->apply || !caps->concealed || !caps->suppresses_own_writes) {
    wipe(text);
    co_return false;
  }
  co_await clear_private_copy(e, std::nullopt);
  // The record is stored before the write starts, so that a stop during the write can find it.
  const PrivateCopy record{text_hash(text), handle, e->generation.fetch_add(1)};
  {
    auto held = e->private_copy.lock_ignoring_poison();
    if (held->stopping) {
      wipe(text);
      co_return false;
    }
    held->record = record;
  }
  const bool written = co_await run_private_copy_job(e, std::move(text));
  if (!written) {
    // The record is removed only if it is still this call's own; a newer copy may have taken its
    // place during the write.
    auto held = e->private_copy.lock_ignoring_poison();
    if (held->record && held->record->generation == record.generation) held->record.reset();
    co_return false;
  }
  // When stopping, the record may still be there or stop may have taken it already. In the second
  // case its clear may have run before the text arrived, so the local record is used to clear
  // again.
  std::optional<PrivateCopy> clear_now;
  {
    auto held = e->private_copy.lock_ignoring_poison();
    // Stop came while we wrote: the copy must not outlive the engine.
    if (held->stopping && held->record && held->record->generation == record.generation)
      clear_now = std::exchange(held->record, std::nullopt);
    else if (held->stopping)
      clear_now = record;
  }
  if (clear_now) {
    co_await clear_taken_copy(e, clear_now);
  } else {
    asio::co_spawn(e->rt.executor(), expire_private_copy(e, record.generation),
                   e->rt.supervised("clipboard_private_copy_expiry"));
  }
  co_return true;
}

awaitable<void> stop(EnginePtr e) {
  // The flag goes up before the clear, so a copy_private under way sees it either before its write
  // or after it. The backend is stopped last because the clear still needs it.
  e->private_copy.lock_ignoring_poison()->stopping = true;
  co_await clear_private_copy(e, std::nullopt);
  discard_latest(*e->latest.lock_ignoring_poison());
  if (e->backend) co_await run_stop_backend_job(e);
}

}  // namespace vantor::clipboard::engine
