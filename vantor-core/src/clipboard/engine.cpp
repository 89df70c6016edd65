/*
 * Carries clipboard changes and health reports from the backend's thread to the engine's two
 * tasks. BackendSignal stores the newest value under a mutex and then gives a wake; the task waits
 * for the wake and takes the value. The main task passes text through the private copy check, the
 * sync switch and the local change job before publishing it, while the watch task turns each
 * status it takes into an event. Storing must come before waking, or a task could find the slot
 * empty and sleep on with a change pending.
 */
#include "clipboard/engine.hpp"

#include <limits>

#include "clipboard/jobs.hpp"
#include "clipboard/send.hpp"

namespace vantor::clipboard::engine {

namespace asio = boost::asio;
using asio::awaitable;

std::string_view name_of(NotAppliedReason r) {
  switch (r) {
    case NotAppliedReason::Policy: return "Policy";
    case NotAppliedReason::Duplicate: return "Duplicate";
    case NotAppliedReason::Stale: return "Stale";
    case NotAppliedReason::Drift: return "Drift";
    case NotAppliedReason::TooLarge: return "TooLarge";
    case NotAppliedReason::HashMismatch: return "HashMismatch";
    case NotAppliedReason::Storage: return "Storage";
  }
  // Reached only by a value outside the enum.
  return "Storage";
}

std::optional<NotAppliedReason> not_applied_reason(ClipboardApplyOutcome o) {
  using O = ClipboardApplyOutcome;
  using R = NotAppliedReason;
  switch (o) {
    case O::Policy: return R::Policy;
    case O::Duplicate: return R::Duplicate;
    case O::Stale: return R::Stale;
    case O::Applied: return std::nullopt;
    case O::TooLarge: return R::TooLarge;
    case O::HashMismatch: return R::HashMismatch;
    case O::Drift: return R::Drift;
  }
  return R::Storage;
}

std::uint32_t saturate_u32(std::uint64_t n) {
  // 4294967296 becomes 4294967295 here, where a bare cast would give 0.
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

void discard_latest(std::optional<LatestItem>& slot) {
  if (!slot) return;
  // Wiped first: after the reset the text can no longer be reached.
  wipe(slot->item.text);
  slot.reset();
}

// Members are initialised in the order the class declares them, so writer copies b before backend
// moves it away. Declaring backend ahead of writer would leave writer null even with a backend
// given.
ClipboardEngine::ClipboardEngine(rt::Runtime& r, session::hub::HubHandle h, rt::Sender<ClipboardEvent> ev,
                                 std::shared_ptr<ClipboardSettings> s, ClipboardState state,
                                 std::shared_ptr<ClipboardBackend> b, std::shared_ptr<const clock::Clock> c)
    : rt(r),
      hub(std::move(h)),
      events(std::move(ev)),
      settings(std::move(s)),
      state_lock("clipboard mutex", std::move(state)),
      job_permit(r.executor(), 1),
      writer(b ? std::make_unique<TimedWriter>(b) : nullptr),
      backend(std::move(b)),
      clock(std::move(c)) {}

void send_event(ClipboardEngine& engine, ClipboardEvent event) {
  // A closed channel means nobody listens any more: the event is dropped.
  if (engine.events.is_closed()) return;
  (void)engine.events.try_send(std::move(event));  // unbounded: fails only when shut
}

BuiltClipboard build_clipboard_engine(rt::Runtime& rt, session::hub::HubHandle hub, ClipboardState state,
                                      std::shared_ptr<ClipboardSettings> settings,
                                      std::shared_ptr<ClipboardBackend> backend,
                                      std::shared_ptr<const clock::Clock> clock) {
  auto [tx, rx] = rt::channel<ClipboardEvent>(rt.executor(), rt::Inbox<ClipboardEvent>::UNBOUNDED);
  auto engine = std::make_shared<ClipboardEngine>(rt, std::move(hub), std::move(tx), std::move(settings),
                                                  std::move(state), std::move(backend), std::move(clock));
  // The engine keeps the sending end of the channel; the caller gets the only receiving end.
  return BuiltClipboard{std::move(engine), std::move(rx)};
}

// One slot each is enough: a wake says only that something is pending, not what or how much.
BackendSignal::BackendSignal(const rt::Executor& ex)
    : change_wake_(rt::Inbox<bool>::bounded(ex, 1)), status_wake_(rt::Inbox<bool>::bounded(ex, 1)) {}

void BackendSignal::changed(std::string text) {
  {
    // The inner block releases the lock before the wake, so the woken task does not run into it.
    auto held = change_.lock_ignoring_poison();
    if (*held) {
      // Assigning one ClipText over another runs no destructor on the old one, so its text is
      // wiped by hand.
      if (auto* old = std::get_if<ClipText>(&(*held)->value)) wipe(old->utf8);
    }
    *held = LocalChange{ClipText(std::move(text))};
  }
  (void)change_wake_->try_send(true);  // full: a wake is already stored
}

void BackendSignal::too_large(std::uint64_t size) {
  {
    auto held = change_.lock_ignoring_poison();
    *held = LocalChange{TooLarge{size}};  // a replaced text wipes itself
  }
  (void)change_wake_->try_send(true);
}

// The guard is a temporary and is gone by the end of the first statement. When failed and restored
// both arrive before the watch task looks, it sees only the second.
void BackendSignal::set_status(bool failed) {
  *status_.lock_ignoring_poison() = failed;
  (void)status_wake_->try_send(true);
}

std::optional<LocalChange> BackendSignal::take_change() {
  auto held = change_.lock_ignoring_poison();
  // Taking empties the slot, so each stored change is handled at most once.
  return std::exchange(*held, std::nullopt);
}

std::optional<bool> BackendSignal::take_status() {
  auto held = status_.lock_ignoring_poison();
  // Empty means no news; false is news, namely that watching was restored.
  return std::exchange(*held, std::nullopt);
}

awaitable<bool> BackendSignal::wait_change() { co_return (co_await change_wake_->receive()).has_value(); }
awaitable<bool> BackendSignal::wait_status() { co_return (co_await status_wake_->receive()).has_value(); }

bool is_private_copy(ClipboardEngine& engine, const Hash32& hash) {
  auto held = engine.private_copy.lock_ignoring_poison();
  // Without a record no hash counts as private.
  return held->record && ct_equal(held->record->hash, hash);
}

namespace {

// text refers into the change held by run, which awaits this call and wipes the text afterwards,
// whichever return is taken. The private copy is tested first so that its text reaches neither the
// job nor publish_item.
awaitable<void> handle_local_text(EnginePtr e, std::string& text) {
  const Hash32 hash = text_hash(text);
  if (is_private_copy(*e, hash)) co_return;  // our own private copy: never sent
  if (!e->settings->clipboard_sync.load()) co_return;
  auto item = co_await run_local_change_job(e, text);
  if (!item || !*item) co_return;  // an echo, or a failed job: this change ends here
  auto published = co_await publish_item(e, std::move(**item), std::nullopt, Remember::yes);
  (void)published;  // its Sent event already told the outcome
}

awaitable<void> run(std::shared_ptr<BackendSignal> signal, EnginePtr e) {
  for (;;) {
    const bool woken = co_await signal->wait_change();  // named: see watch.hpp on GCC 12
    if (!woken) co_return;
    auto change = signal->take_change();
    // A wake can outlast its value: when a second change lands after the first wake but before the
    // take, that take gets the second change and the stored wake then finds nothing.
    if (!change) continue;
    // Tested after the take, so a change made while sync is off is dropped and not sent once it is
    // switched on.
    if (!e->settings->clipboard_sync.load()) continue;  // a pending text wipes itself
    if (auto* big = std::get_if<TooLarge>(&change->value)) {
      co_await run_forget_echo_job(e);  // a too-large change also ends the echo expectation
      auto targets = co_await eligible_peers(e, std::nullopt);
      // The sent list stays empty; the eligible peers go in as those the text was too large for.
      send_event(*e, ev::Sent{saturate_u32(big->bytes), {}, std::move(targets)});
      continue;
    }
    auto& text = std::get<ClipText>(change->value).utf8;
    co_await handle_local_text(e, text);
    wipe(text);
  }
}

awaitable<void> watch(std::shared_ptr<BackendSignal> signal, EnginePtr e) {
  for (;;) {
    const bool woken = co_await signal->wait_status();
    if (!woken) co_return;
    auto status = signal->take_status();
    if (!status) continue;
    send_event(*e, ev::BackendStatus{*status});
  }
}

}  // namespace

std::vector<rt::TaskHandle> start(const EnginePtr& engine) {
  if (!engine->backend) return {};
  // Both coroutines take the signal by value, so their frames keep it alive after this function
  // returns.
  auto signal = std::make_shared<BackendSignal>(engine->rt.executor());
  std::vector<rt::TaskHandle> tasks;
  tasks.push_back(rt::spawn(engine->rt.executor(), run(signal, engine), "clipboard_main"));
  tasks.push_back(rt::spawn(engine->rt.executor(), watch(signal, engine), "clipboard_watch"));
  // A change reported before the tasks first run is not lost, since its value and its wake are
  // both stored.
  engine->backend->start(signal, engine->settings->clipboard_sync.load());
  return tasks;
}

}  // namespace vantor::clipboard::engine
