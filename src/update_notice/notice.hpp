#pragma once
// The update notice: whether checks are on, what the last check found, the notice the
// page shows and the one-time offer to turn checks on after an update. One object per
// process; one task waits for the scheduled checks, and the checks and every file
// write run on the blocking pool.
//
// Locking: the state lock guards the state and every write of update-notice.json. It
// is held while `now` and `random_below` run, never while fetching, publishing or
// calling the install starter; the starter's own lock is never taken under it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "update_notice/plugin.hpp"
#include "update_notice/state_file.hpp"
#include "update_notice/version.hpp"
#include "util/result.hpp"

namespace vantor::rt {
class Runtime;
template <class T>
class Inbox;
}  // namespace vantor::rt

namespace brindlex::update_notice {

inline constexpr std::string_view NOTICE_LOG = "brindlex_desktop::update_notice";

enum class UpdateCheckCode { Newer, Latest, Lower, NoInformation, Failed };
const char* log_name(UpdateCheckCode c);   // "Newer", ...
const char* card_code(UpdateCheckCode c);  // "newer", ...

struct UpdateCheckResult {
  UpdateCheckCode code = UpdateCheckCode::Failed;
  std::optional<std::string> version;  // newer and latest only: the announced version
  bool operator==(const UpdateCheckResult&) const = default;
};

enum class OfferPhase { none, due, shown };
enum class DismissKind { offer, notice };

struct UpdateNoticeCard {
  std::uint64_t seq = 0;
  bool enabled = false;
  std::optional<std::uint64_t> last_checked;
  std::string installed_version;
  std::optional<std::string> newest_seen;
  std::optional<std::string> notice;
  std::optional<UpdateCheckResult> result;
  bool checking = false;
  bool offer = false;
};
// The page's form, keys in the page's order.
nlohmann::ordered_json to_json(const UpdateNoticeCard& card);

struct UpdateNoticeHooks {
  std::function<std::uint64_t()> now;                          // Unix seconds
  std::function<std::uint64_t(std::uint64_t n)> random_below;  // 0..n-1, 0 for n = 0
  std::function<FetchOutcome()> fetch_latest;                  // blocking
  std::function<void(const UpdateNoticeCard&)> publish_card;   // "update-notice-state"
};

// Production hooks.
std::uint64_t now_unix();
std::uint64_t random_below(std::uint64_t n);

struct UpdateNoticeState {
  UpdateNoticeFile stored;
  std::optional<std::uint64_t> next_check;
  std::optional<UpdateCheckResult> last_result;
  OfferPhase offer = OfferPhase::none;
  bool checking = false;
};

struct StorageFailure {};

class UpdateNotice : public std::enable_shared_from_this<UpdateNotice> {
 public:
  // `rt` runs the schedule task (none: the task is never started, for tests of the
  // operations alone).
  UpdateNotice(std::optional<std::filesystem::path> data_dir, Version installed, UpdateNoticeHooks hooks,
               const UpdateNoticeFile& stored, vantor::rt::Runtime* rt);
  ~UpdateNotice();

  UpdateNoticeCard card();
  std::optional<UpdateNoticeCard> check(bool force);
  void schedule_first_check();  // only while checks are on
  vantor::Result<UpdateNoticeCard, StorageFailure> set_enabled(bool on);
  vantor::Result<UpdateNoticeCard, StorageFailure> dismiss(DismissKind kind);
  UpdateNoticeCard offer_shown();
  UpdateNoticeCard reset_offer();
  void evaluate_offer(std::size_t peer_count);
  void set_install_starter(std::function<void()> starter);

  // A copy of the state, for tests and diagnostics.
  UpdateNoticeState snapshot();
  const Version& installed() const { return installed_; }

 private:
  friend void ensure_task(const std::shared_ptr<UpdateNotice>& notice);
  friend struct NoticeTask;
  UpdateNoticeCard build_card_locked();
  void persist_locked();
  void schedule_first_check_locked();
  void wake();

  std::optional<std::filesystem::path> data_dir_;
  Version installed_;
  UpdateNoticeHooks hooks_;
  vantor::rt::Runtime* rt_;

  std::mutex state_mutex_;
  UpdateNoticeState state_;
  std::atomic<std::uint64_t> card_seq_{0};

  std::mutex starter_mutex_;
  std::shared_ptr<std::function<void()>> install_starter_;

  std::mutex wake_mutex_;
  std::shared_ptr<vantor::rt::Inbox<bool>> wake_;  // capacity 1: one stored permit
  std::atomic<bool> task_started_{false};
  std::atomic<bool> offer_evaluated_once_{false};
};

// Starts the schedule task at most once.
void ensure_task(const std::shared_ptr<UpdateNotice>& notice);

}  // namespace brindlex::update_notice
