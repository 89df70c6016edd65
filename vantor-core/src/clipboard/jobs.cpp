/*
 * Moves the clipboard's blocking work off the engine's coroutines. A runner takes ownership of its
 * input, waits for the job permit, and sends the body to the blocking pool. The bodies that touch
 * the clock, the winner or the expected echo lock state_lock themselves, while those that only
 * drive the backend do without it. A received item's write and the later local change it causes
 * are tied together by expected_echo, set in apply_job and used up in local_change_job.
 */
#include "clipboard/jobs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>


namespace vantor::clipboard::engine {

namespace asio = boost::asio;
using asio::awaitable;

state::StateError clipboard_poisoned() { return state::StateError::io_other(CLIPBOARD_MUTEX_POISONED); }

awaitable<Result<TextRead, state::StateError>> current_clipboard_text(rt::Runtime& rt,
                                                                      std::shared_ptr<ClipboardBackend> backend) {
  // No lock here: the backend takes its own inside get_text.
  auto job = [backend = std::move(backend)]() { return backend->read(); };
  auto got = co_await rt::blocking(rt, std::move(job));
  if (!got) co_return unexpected(clipboard_poisoned());
  co_return std::move(*got);
}

namespace {

// The job on the blocking pool once no other clipboard job is there: jobs that would
// only wait for the clipboard mutex or the backend's lock wait here instead, without
// a thread. Empty when the job did not run to its end.
template <class F>
awaitable<std::optional<rt::BlockingValue<F>>> one_at_a_time(ClipboardEngine& e, F job) {
  // The permit is a local of this coroutine, so it is given back only after the job's result has
  // arrived. Releasing it earlier would let a second job occupy another pool thread.
  auto permit = co_await e.job_permit.acquire();
  if (!permit) co_return std::nullopt;
  co_return co_await rt::blocking(e.rt, std::move(job));
}

// The job's own Result, or the poisoned-mutex error when it did not run to its end.
template <class R, class F>
awaitable<R> on_pool(ClipboardEngine& e, F job) {
  // There are two layers here: the outer optional tells whether the job finished, the inner Result
  // is the body's own answer and is passed on unchanged.
  auto got = co_await one_at_a_time(e, std::move(job));
  if (!got) co_return R(unexpected(clipboard_poisoned()));
  co_return std::move(*got);
}

}  // namespace

Result<std::optional<ClipboardItem>, state::StateError> local_change_job(ClipboardEngine& e, std::string_view text) {
  auto held = e.state_lock.lock();
  if (!held) return unexpected(clipboard_poisoned());
  ClipboardState& s = **held;
  // The expectation is used up by the first change, matching or not. If the engine wrote "a" and
  // the next change is "b", then "b" becomes a new item, and a later "a" counts as a local copy
  // too.
  const auto expected = std::exchange(s.expected_echo, std::nullopt);
  // An echo returns before prepare_local_item, so the clock and the winner stay those of the
  // received item. Stamping it would turn a peer's text into an item of this device.
  if (expected && ct_equal(*expected, text_hash(text))) return std::optional<ClipboardItem>{};
  auto item = prepare_local_item(s, text);
  if (!item) return unexpected(std::move(item).error());
  return std::optional<ClipboardItem>(std::move(*item));
}

Result<ClipboardItem, state::StateError> stamp_text_job(ClipboardEngine& e, std::string_view text) {
  auto held = e.state_lock.lock();
  if (!held) return unexpected(clipboard_poisoned());
  return prepare_local_item(**held, text);
}

Result<ApplyReport, state::StateError> apply_job(ClipboardEngine& e, std::string_view origin,
                                                 const ClipboardItem& item, std::uint64_t size_bound) {
  auto held = e.state_lock.lock();
  if (!held) return unexpected(clipboard_poisoned());
  ClipboardState& s = **held;
  // The smaller bound wins: a setting of 1000 bytes and a size_bound of 400 give 400.
  const std::uint64_t limit = std::min(e.settings->max_clipboard_size.load(), size_bound);
  const bool sync = e.settings->clipboard_sync.load();
  auto outcome = apply_remote_item(s, origin, limit, sync, item);
  if (!outcome) return unexpected(std::move(outcome).error());
  // Copies the item into a slot with its own lock, which current_item reads without waiting for
  // the clipboard mutex. This comes before the write, so the item is available there even when the
  // write fails.
  if (*outcome == ClipboardApplyOutcome::Applied) *e.received.lock_ignoring_poison() = s.last_received;
  ApplyReport report{item.text.size(), false, *outcome, 0};
  if (*outcome == ClipboardApplyOutcome::Applied && e.writer) {
    // Under the mutex: an applied item and its write are one step for every other job.
    report.written = e.writer->write(item.text);
    // Set only after a successful write, since a failed one would leave an expectation that no
    // echo answers. The mutex is still held, so a local_change_job for this write cannot run
    // before the hash is in place. item.hash can be used directly because apply_remote_item has
    // checked it against the text.
    if (report.written && e.writer->needs_echo_hash()) s.expected_echo = item.hash;
  }
  // Filled for any outcome: after a Duplicate or Stale item it is the time of the item applied
  // earlier.
  report.received_at_ms = s.last_received ? s.last_received->received_at_ms : 0;
  return report;
}

Result<std::vector<bool>, state::StateError> send_flags_job(ClipboardEngine& e, const std::vector<std::string>& peers) {
  auto held = e.state_lock.lock();
  if (!held) return unexpected(clipboard_poisoned());
  std::vector<bool> flags;
  flags.reserve(peers.size());
  // One lock covers the whole list, and flags[i] belongs to peers[i]. An error discards the flags
  // gathered so far.
  for (const auto& p : peers) {
    auto f = (*held)->peer_flags->load_peer_flags(p);
    if (!f) return unexpected(std::move(f).error());
    flags.push_back(f->clip_send);
  }
  return flags;
}

void forget_echo_job(ClipboardEngine& e) {
  auto held = e.state_lock.lock();
  if (!held) return;  // poisoned: nothing to forget that anyone could still use
  (*held)->expected_echo.reset();
}

// The text is taken by value, so the wipe clears the job's own string once the backend call has
// returned, whether or not it succeeded.
bool private_copy_job(std::shared_ptr<ClipboardBackend> backend, std::string text) {
  const bool ok = backend->write_private(text);
  wipe(text);
  return ok;
}

void clear_private_copy_job(std::shared_ptr<ClipboardBackend> backend, const Hash32& hash) { backend->clear_if(hash); }

void stop_backend_job(std::shared_ptr<ClipboardBackend> backend) { backend->stop(); }

awaitable<Result<std::optional<ClipboardItem>, state::StateError>> run_local_change_job(EnginePtr e,
                                                                                      std::string text) {
  using R = Result<std::optional<ClipboardItem>, state::StateError>;
  ClipboardEngine& ec = *e;  // the job's copy of e keeps it alive
  // The lambda is mutable because wipe changes the captured text. The returned item has its own
  // copy, so it survives the wipe.
  auto job = [e = std::move(e), text = std::move(text)]() mutable {
    auto r = local_change_job(*e, text);
    wipe(text);
    return r;
  };
  co_return co_await on_pool<R>(ec, std::move(job));
}

awaitable<Result<ClipboardItem, state::StateError>> run_stamp_text_job(EnginePtr e, std::string text,
                                                                     WipeText wipe_text) {
  using R = Result<ClipboardItem, state::StateError>;
  ClipboardEngine& ec = *e;
  auto job = [e = std::move(e), text = std::move(text), wipe_text]() mutable {
    auto r = stamp_text_job(*e, text);
    if (wipe_text == WipeText::yes) wipe(text);
    return r;
  };
  co_return co_await on_pool<R>(ec, std::move(job));
}

awaitable<Result<ApplyReport, state::StateError>> run_apply_job(EnginePtr e, std::string origin, ClipboardItem item,
                                                              std::uint64_t size_bound) {
  using R = Result<ApplyReport, state::StateError>;
  ClipboardEngine& ec = *e;
  // The item's text can be wiped after the body: the report carries only its length, and
  // last_received keeps a separate copy.
  auto job = [e = std::move(e), origin = std::move(origin), item = std::move(item), size_bound]() mutable {
    auto r = apply_job(*e, origin, item, size_bound);
    wipe(item.text);
    return r;
  };
  co_return co_await on_pool<R>(ec, std::move(job));
}

awaitable<Result<std::vector<bool>, state::StateError>> run_send_flags_job(EnginePtr e,
                                                                         std::vector<std::string> peers) {
  using R = Result<std::vector<bool>, state::StateError>;
  ClipboardEngine& ec = *e;
  auto job = [e = std::move(e), peers = std::move(peers)] { return send_flags_job(*e, peers); };
  co_return co_await on_pool<R>(ec, std::move(job));
}

awaitable<void> run_forget_echo_job(EnginePtr e) {
  ClipboardEngine& ec = *e;
  auto job = [e = std::move(e)] { forget_echo_job(*e); };
  co_await one_at_a_time(ec, std::move(job));
}

void spawn_forget_echo_job(EnginePtr e) {
  // Taken before the call because the order in which arguments are evaluated is unspecified: e
  // could already be moved from when e->rt is read.
  rt::Runtime& rt = e->rt;
  asio::co_spawn(rt.executor(), run_forget_echo_job(std::move(e)), rt.supervised("clipboard_forget_echo"));
}

awaitable<bool> run_private_copy_job(EnginePtr e, std::string text) {
  // Captures the backend instead of the engine and calls it without a check, so the caller must
  // make sure that there is one.
  auto job = [backend = e->backend, text = std::move(text)]() mutable { return private_copy_job(backend, std::move(text)); };
  auto got = co_await one_at_a_time(*e, std::move(job));
  // A job that did not finish and a refused write both come back as false.
  co_return got.value_or(false);
}

awaitable<void> run_clear_private_copy_job(EnginePtr e, Hash32 hash) {
  auto job = [backend = e->backend, hash] { clear_private_copy_job(backend, hash); };
  co_await one_at_a_time(*e, std::move(job));  // a failed clear is ignored
}

awaitable<void> run_stop_backend_job(EnginePtr e) {
  auto job = [backend = e->backend] { stop_backend_job(backend); };
  co_await one_at_a_time(*e, std::move(job));
}

awaitable<Result<TextRead, state::StateError>> read_text_job(EnginePtr e) {
  // Acquired here because current_clipboard_text takes no permit of its own. It is kept until the
  // read ends, so the read waits its turn behind the other jobs. state_lock is not involved.
  auto permit = co_await e->job_permit.acquire();
  if (!permit) co_return unexpected(clipboard_poisoned());
  co_return co_await current_clipboard_text(e->rt, e->backend);
}

}  // namespace vantor::clipboard::engine
