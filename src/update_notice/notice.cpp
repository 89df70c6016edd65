/*
 * Keeps the update notice's state and turns each change into a numbered card for the page.
 * Operations follow one pattern: change the state and write the file under the state lock, build a
 * card there, then publish it after the lock is released. A check takes the lock twice, before and
 * after the fetch, so other operations can run in between and its second half works on whatever
 * state they left. Switching checks on also plans the first check, starts the schedule task and
 * wakes it.
 */
#include "update_notice/notice.hpp"

#include <limits>

#include "rt/channel.hpp"
#include "util/log.hpp"

namespace brindlex::update_notice {
namespace {

constexpr std::uint64_t DAY = 86400;
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// The test is made before adding, since an unsigned sum would wrap to a small number and make a
// far-off check due at once.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > U64_MAX - b ? U64_MAX : a + b; }

std::optional<std::string> text_of(const std::optional<Version>& v) {
  return v ? std::optional<std::string>(to_text(*v)) : std::nullopt;
}

}  // namespace

const char* log_name(UpdateCheckCode c) {
  switch (c) {
    case UpdateCheckCode::Newer: return "Newer";
    case UpdateCheckCode::Latest: return "Latest";
    case UpdateCheckCode::Lower: return "Lower";
    case UpdateCheckCode::NoInformation: return "NoInformation";
    case UpdateCheckCode::Failed: return "Failed";
  }
  return "Failed";
}

const char* card_code(UpdateCheckCode c) {
  switch (c) {
    case UpdateCheckCode::Newer: return "newer";
    case UpdateCheckCode::Latest: return "latest";
    case UpdateCheckCode::Lower: return "lower";
    case UpdateCheckCode::NoInformation: return "noInformation";
    case UpdateCheckCode::Failed: return "failed";
  }
  return "failed";
}

nlohmann::ordered_json to_json(const UpdateNoticeCard& c) {
  using J = nlohmann::ordered_json;
  // Absent values become JSON null, so the page finds the same keys in every card.
  auto opt = [](const auto& v) { return v ? J(*v) : J(nullptr); };
  J result = nullptr;
  if (c.result) result = J{{"code", card_code(c.result->code)}, {"version", opt(c.result->version)}};
  return J{{"seq", c.seq},
           {"enabled", c.enabled},
           {"lastChecked", opt(c.last_checked)},
           {"installedVersion", c.installed_version},
           {"newestSeen", opt(c.newest_seen)},
           {"notice", opt(c.notice)},
           {"result", result},
           {"checking", c.checking},
           {"offer", c.offer}};
}

UpdateNotice::UpdateNotice(std::optional<std::filesystem::path> data_dir, Version installed, UpdateNoticeHooks hooks,
                           const UpdateNoticeFile& stored, vantor::rt::Runtime* rt)
    : data_dir_(std::move(data_dir)), installed_(installed), hooks_(std::move(hooks)), rt_(rt) {
  state_.stored = stored;
}

UpdateNotice::~UpdateNotice() = default;

UpdateNoticeCard UpdateNotice::build_card_locked() {
  // Stays at the largest value once there.
  std::uint64_t seq = card_seq_.load();
  if (seq != U64_MAX) card_seq_.store(++seq);
  const auto& s = state_.stored;
  UpdateNoticeCard c;
  c.seq = seq;
  c.enabled = s.enabled;
  c.last_checked = s.last_attempt;
  c.installed_version = to_text(installed_);
  c.newest_seen = text_of(s.newest_seen);
  // A dismissal covers the dismissed version and those below it. With 1.4.0 installed and 1.5.0
  // dismissed, a newest version of 1.5.0 shows nothing, while 1.6.0 brings the notice back.
  if (s.enabled && s.newest_seen && *s.newest_seen > installed_ && (!s.dismissed || *s.dismissed < *s.newest_seen))
    c.notice = to_text(*s.newest_seen);
  c.result = state_.last_result;
  c.checking = state_.checking;
  c.offer = state_.offer != OfferPhase::none;
  return c;
}

void UpdateNotice::persist_locked() {
  // A true result means the write failed. The change then stays in memory and is only logged,
  // unlike in set_enabled and dismiss, which write first and keep the old state on failure.
  if (write_state_file(data_dir_, state_.stored))
    vantor::log::warn(NOTICE_LOG, "update notice", {{"result", "settings_not_saved"}});
}

void UpdateNotice::schedule_first_check_locked() {
  if (!state_.stored.enabled) return;
  const std::uint64_t a = hooks_.random_below(241);
  const std::uint64_t b = hooks_.random_below(1801);
  const std::uint64_t n = hooks_.now();
  const std::uint64_t soon = sat_add(n, 60 + std::min<std::uint64_t>(a, 240));
  const auto& last = state_.stored.last_attempt;
  // An attempt within the last hour counts as today's check, so a restart does not repeat it. With
  // now 10000, last 8000, a 100 and b 600, `soon` is 10160 and `later` 95000, which wins. Testing
  // n >= *last first keeps the subtraction from wrapping after the clock was set back; such a time
  // falls through to `soon`.
  if (last && n >= *last && n - *last <= 3599) {
    const std::uint64_t later = sat_add(sat_add(*last, DAY), std::min<std::uint64_t>(b, 1800));
    state_.next_check = std::max(soon, later);
  } else {
    state_.next_check = soon;
  }
}

void UpdateNotice::schedule_first_check() {
  std::lock_guard lock(state_mutex_);
  schedule_first_check_locked();
}

UpdateNoticeCard UpdateNotice::card() {
  std::lock_guard lock(state_mutex_);
  return build_card_locked();
}

UpdateNoticeState UpdateNotice::snapshot() {
  std::lock_guard lock(state_mutex_);
  return state_;
}

std::optional<UpdateNoticeCard> UpdateNotice::check(bool force) {
  UpdateNoticeCard first;
  {
    std::lock_guard lock(state_mutex_);
    // `checking` lets one fetch run at a time, as the lock is not held during it. A forced check
    // ignores the switch but not a running check.
    if (state_.checking || (!force && !state_.stored.enabled)) return std::nullopt;
    state_.checking = true;
    state_.stored.last_attempt = hooks_.now();
    persist_locked();
    first = build_card_locked();
  }
  hooks_.publish_card(first);

  // Whatever the fetch does, `checking` is cleared below.
  FetchOutcome outcome = FetchFailed{};
  try {
    outcome = hooks_.fetch_latest();
  } catch (...) {
    outcome = FetchFailed{};
  }

  UpdateNoticeCard second;
  {
    std::lock_guard lock(state_mutex_);
    state_.checking = false;
    UpdateCheckResult result;
    if (const auto* v = std::get_if<Version>(&outcome)) {
      if (*v < installed_) result = {UpdateCheckCode::Lower, std::nullopt};
      else if (*v == installed_) result = {UpdateCheckCode::Latest, to_text(*v)};
      else result = {UpdateCheckCode::Newer, to_text(*v)};
      // Checks may have been switched off during the fetch, or this one was forced while they were
      // off. The result is still shown, but no version is stored that could later raise a notice.
      if (state_.stored.enabled) state_.stored.newest_seen = *v;
    } else if (std::holds_alternative<NoInformation>(outcome)) {
      result = {UpdateCheckCode::NoInformation, std::nullopt};
    } else {
      result = {UpdateCheckCode::Failed, std::nullopt};
    }
    vantor::log::info(NOTICE_LOG, "update check", {{"result", log_name(result.code)}});
    state_.last_result = result;
    const std::uint64_t a = hooks_.random_below(1801);
    const std::uint64_t n = hooks_.now();
    // An empty next_check means nothing is scheduled, and it must stay empty, or a finished check
    // would restart a schedule that set_enabled(false) had cleared.
    if (state_.next_check) state_.next_check = sat_add(sat_add(n, DAY), std::min<std::uint64_t>(a, 1800));
    persist_locked();
    second = build_card_locked();
  }
  hooks_.publish_card(second);

  if (second.enabled) {
    std::shared_ptr<std::function<void()>> starter;
    {
      std::lock_guard lock(starter_mutex_);
      // The shared pointer keeps this function alive while it runs, even if set_install_starter
      // replaces it meanwhile.
      starter = install_starter_;
    }
    if (starter && *starter) (*starter)();
  }
  return second;
}

vantor::Result<UpdateNoticeCard, StorageFailure> UpdateNotice::set_enabled(bool on) {
  UpdateNoticeCard card;
  {
    std::lock_guard lock(state_mutex_);
    // The changes go into a copy that replaces the state only after the write succeeded. On
    // failure the caller gets an error and memory still agrees with what was set before.
    UpdateNoticeFile next = state_.stored;
    OfferPhase offer = state_.offer;
    if (on) {
      next.enabled = true;
      next.offer_answered = true;
      next.last_run = installed_;
      next.offer_owed = false;
      offer = OfferPhase::none;
    } else {
      next.enabled = false;
      next.newest_seen.reset();
    }
    if (next != state_.stored && write_state_file(data_dir_, next)) return vantor::unexpected(StorageFailure{});
    const bool was_on = state_.stored.enabled;
    state_.stored = next;
    state_.offer = offer;
    if (!on) state_.next_check.reset();
    else if (!was_on) schedule_first_check_locked();
    card = build_card_locked();
  }
  // The task has to exist before wake, which finds no inbox otherwise. shared_from_this requires
  // that a shared_ptr owns this object.
  if (on) ensure_task(shared_from_this());
  wake();
  hooks_.publish_card(card);
  return card;
}

vantor::Result<UpdateNoticeCard, StorageFailure> UpdateNotice::dismiss(DismissKind kind) {
  UpdateNoticeCard card;
  {
    std::lock_guard lock(state_mutex_);
    UpdateNoticeFile next = state_.stored;
    OfferPhase offer = state_.offer;
    if (kind == DismissKind::notice) {
      next.dismissed = next.newest_seen;
    } else if (offer != OfferPhase::none) {
      next.offer_answered = true;
      next.last_run = installed_;
      next.offer_owed = false;
      offer = OfferPhase::none;
    }
    if (next != state_.stored && write_state_file(data_dir_, next)) return vantor::unexpected(StorageFailure{});
    state_.stored = next;
    state_.offer = offer;
    card = build_card_locked();
  }
  hooks_.publish_card(card);
  return card;
}

UpdateNoticeCard UpdateNotice::offer_shown() {
  UpdateNoticeCard card;
  {
    std::lock_guard lock(state_mutex_);
    const UpdateNoticeFile before = state_.stored;
    // Only a due offer moves on, so a second call changes nothing stored. Recording last_run here
    // is what stops the next start from offering again for the same version.
    if (state_.offer == OfferPhase::due) {
      state_.stored.last_run = installed_;
      state_.stored.offer_owed = false;
      state_.offer = OfferPhase::shown;
    }
    if (state_.stored != before) persist_locked();
    card = build_card_locked();
  }
  hooks_.publish_card(card);
  return card;
}

UpdateNoticeCard UpdateNotice::reset_offer() {
  UpdateNoticeCard card;
  {
    std::lock_guard lock(state_mutex_);
    const UpdateNoticeFile before = state_.stored;
    state_.stored.last_run = installed_;
    state_.stored.offer_owed = false;
    state_.offer = OfferPhase::none;
    if (state_.stored != before) persist_locked();
    card = build_card_locked();
  }
  hooks_.publish_card(card);
  return card;
}

void UpdateNotice::evaluate_offer(std::size_t peer_count) {
  if (offer_evaluated_once_.exchange(true)) return;
  UpdateNoticeCard card;
  {
    std::lock_guard lock(state_mutex_);
    auto& s = state_.stored;
    const UpdateNoticeFile before = s;
    if (s.enabled || s.offer_answered) {
      s.last_run = installed_;
      s.offer_owed = false;
      state_.offer = OfferPhase::none;
    } else if (s.last_run) {
      if (installed_ > *s.last_run) {
        // last_run keeps its old value here. If the program ends before offer_shown, dismiss or
        // set_enabled records the new one, the next start finds the offer due again.
        state_.offer = OfferPhase::due;  // updated since the last recorded run
      } else if (installed_ < *s.last_run) {
        s.last_run = installed_;
        s.offer_owed = false;
      }
    } else if (s.offer_owed) {
      state_.offer = OfferPhase::due;
    } else if (peer_count > 0) {
      // Devices paired before any run was recorded: a user from before the notice.
      s.offer_owed = true;
      state_.offer = OfferPhase::due;
    } else {
      s.last_run = installed_;  // a fresh installation is asked after its first update
      s.offer_owed = false;
    }
    if (s != before) persist_locked();
    card = build_card_locked();
  }
  hooks_.publish_card(card);
}

void UpdateNotice::set_install_starter(std::function<void()> starter) {
  auto shared = std::make_shared<std::function<void()>>(std::move(starter));
  std::lock_guard lock(starter_mutex_);
  install_starter_ = std::move(shared);
}

void UpdateNotice::wake() {
  std::shared_ptr<vantor::rt::Inbox<bool>> inbox;
  {
    std::lock_guard lock(wake_mutex_);
    inbox = wake_;
  }
  bool permit = true;
  if (inbox) (void)inbox->try_send(std::move(permit));  // full: a permit is already stored
}

}  // namespace brindlex::update_notice
