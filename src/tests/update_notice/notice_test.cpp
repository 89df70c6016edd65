/*
 * Exercises when the update notice checks, what its cards say and what it saves, with no network,
 * real clock or real randomness. A test sets the fakes, builds a notice whose hooks point into
 * them, calls it, then compares the returned card, the snapshot, the recorded cards and the state
 * file read back from the fixture's directory. The starting state is handed to the notice in
 * memory, so that file appears only once the notice saves. Only the last test goes through a
 * runtime's task, and there the fakes are used from more than one thread.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>
#include <limits>

#include "rt/runtime.hpp"
#include "update_notice/notice.hpp"
#include "util/log.hpp"

namespace un = brindlex::update_notice;
namespace fs = std::filesystem;
using un::OfferPhase;
using un::UpdateCheckCode;
using un::Version;

namespace {

constexpr Version INSTALLED{0, 8, 6};

// Made-up time and randomness, a scripted host and a record of every published card.
struct Fakes {
  // Atomic because the test thread moves the clock while the task may be reading it.
  std::atomic<std::uint64_t> now{1'000'000};
  std::uint64_t r241 = 0, r1801 = 0;
  std::mutex mutex;
  un::FetchOutcome outcome = un::NoInformation{};
  std::function<void()> during_fetch;
  std::vector<un::UpdateNoticeCard> cards;
  int fetches = 0;
  int starts = 0;

  un::UpdateNoticeHooks hooks() {
    // The hooks hold a bare pointer to this object, so it must outlive the notices built from
    // them. The random hook picks its answer by the bound and returns it unreduced: r241 = 300
    // comes back as 300, which lets a test reach the cap in the notice.
    return {[this] { return now.load(); },
            [this](std::uint64_t n) { return n == 241 ? r241 : n == 1801 ? r1801 : 0; },
            [this] {
              std::function<void()> during;
              {
                std::lock_guard lock(mutex);
                ++fetches;
                during = during_fetch;
              }
              // Called with the mutex released: the callback may call back into the notice, and a
              // fetch or publish from there would lock this non-recursive mutex again. The outcome
              // is read only afterwards.
              if (during) during();
              std::lock_guard lock(mutex);
              return outcome;
            },
            [this](const un::UpdateNoticeCard& c) {
              std::lock_guard lock(mutex);
              cards.push_back(c);
            }};
  }
};

class Notice : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes running side by side apart. A leftover is
    // removed but nothing is created, so a test can put a plain file at this path.
    dir_ = fs::temp_directory_path() / ("un-notice-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::shared_ptr<un::UpdateNotice> make(const un::UpdateNoticeFile& stored, vantor::rt::Runtime* rt = nullptr,
                                         Version installed = INSTALLED) {
    auto n = std::make_shared<un::UpdateNotice>(dir_, installed, fakes_.hooks(), stored, rt);
    n->set_install_starter([this] { ++fakes_.starts; });
    return n;
  }
  un::UpdateNoticeFile on() {
    un::UpdateNoticeFile f;
    f.enabled = true;
    return f;
  }
  fs::path dir_;
  Fakes fakes_;
};

}  // namespace

TEST_F(Notice, FirstScheduleRules) {
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::optional<std::uint64_t> last;
    std::uint64_t now, a, b, want;
  };
  // An attempt less than 3600 s old gives last + 86400 + b, with b capped at 1800; otherwise the
  // check comes at now + 60 + a, with a capped at 240. So 3599 s ago gives 5000 + 86400 + 1000,
  // while exactly 3600 s ago gives 8600 + 60 + 10 = 8670. A last attempt of 9000 at time 5000
  // counts as none. MAX - 10 + 60 stops at MAX instead of wrapping to a time long past.
  const Case cases[] = {
      {"no attempt yet", std::nullopt, 5000, 0, 0, 5060},
      {"random spread capped at 240", std::nullopt, 5000, 300, 0, 5300},
      {"attempt 3599 s ago waits for the day", 5000, 5000 + 3599, 10, 1000, 5000 + 86400 + 1000},
      {"day spread capped at 1800", 5000, 5100, 10, 5000, 5000 + 86400 + 1800},
      {"attempt 3600 s ago checks soon", 5000, 5000 + 3600, 10, 1000, 8600 + 70},
      {"attempt in the future checks soon", 9000, 5000, 7, 1000, 5067},
      {"saturates", std::nullopt, MAX - 10, 0, 0, MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = on();
    f.last_attempt = c.last;
    fakes_.now = c.now;
    fakes_.r241 = c.a;
    fakes_.r1801 = c.b;
    auto n = make(f);
    n->schedule_first_check();
    EXPECT_EQ(n->snapshot().next_check, std::optional<std::uint64_t>(c.want));
  }
  // A default file has checks off, so no time may be set.
  auto off = make({});
  off->schedule_first_check();
  EXPECT_FALSE(off->snapshot().next_check);
}

TEST_F(Notice, CheckClassifiesPublishesTwiceAndStartsTheInstall) {
  struct Case {
    const char* name;
    un::FetchOutcome outcome;
    un::UpdateCheckResult want;
    std::optional<std::string> newest, notice;
  };
  // Only a newer version raises a notice. A lower one is still recorded as newest seen, though its
  // result carries no version, and the two outcomes without a version leave both fields empty.
  const Case cases[] = {
      {"newer", Version{0, 9, 0}, {UpdateCheckCode::Newer, "0.9.0"}, "0.9.0", "0.9.0"},
      {"latest", INSTALLED, {UpdateCheckCode::Latest, "0.8.6"}, "0.8.6", std::nullopt},
      {"lower", Version{0, 8, 5}, {UpdateCheckCode::Lower, std::nullopt}, "0.8.5", std::nullopt},
      {"no information", un::NoInformation{}, {UpdateCheckCode::NoInformation, std::nullopt}, std::nullopt,
       std::nullopt},
      {"failed", un::FetchFailed{}, {UpdateCheckCode::Failed, std::nullopt}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes live as long as the test, so what the previous case recorded has to go before the
    // counts below mean anything.
    fakes_.cards.clear();
    fakes_.starts = 0;
    fakes_.outcome = c.outcome;
    fakes_.now = 2000;
    fakes_.r1801 = 5000;
    auto n = make(on());
    n->schedule_first_check();
    auto card = n->check(false);
    ASSERT_TRUE(card);
    // One card goes out before the fetch and one after it. The first already carries the time of
    // this attempt, so the time is set before the outcome is known.
    ASSERT_EQ(fakes_.cards.size(), 2u);
    EXPECT_TRUE(fakes_.cards[0].checking);
    EXPECT_EQ(fakes_.cards[0].last_checked, std::optional<std::uint64_t>(2000));
    EXPECT_FALSE(card->checking);
    EXPECT_EQ(card->seq, 2u);
    EXPECT_EQ(card->result, c.want);
    EXPECT_EQ(card->newest_seen, c.newest);
    EXPECT_EQ(card->notice, c.notice);
    // The check replaces the first schedule of 2060 with a daily one counted from this attempt:
    // 2000 + 86400 + 1800 = 90200, the spread of 5000 being capped.
    EXPECT_EQ(n->snapshot().next_check, std::optional<std::uint64_t>(2000 + 86400 + 1800));
    // The starter is called once whatever the outcome, even after a failed fetch.
    EXPECT_EQ(fakes_.starts, 1);
    EXPECT_EQ(un::read_state_file(dir_).last_attempt, std::optional<std::uint64_t>(2000));
  }
}

TEST_F(Notice, DismissedVersionHidesOnlyItsOwnNotice) {
  auto f = on();
  f.dismissed = Version{0, 9, 0};
  fakes_.outcome = Version{0, 9, 0};
  auto n = make(f);
  EXPECT_EQ(n->check(false)->notice, std::nullopt);
  fakes_.outcome = Version{0, 9, 1};
  EXPECT_EQ(n->check(false)->notice, std::optional<std::string>("0.9.1"));
  // No version is passed: the dismissal applies to the version on show, so 0.9.1 replaces 0.9.0 in
  // the file.
  auto card = n->dismiss(un::DismissKind::notice);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->notice, std::nullopt);
  EXPECT_EQ(un::read_state_file(dir_).dismissed, (Version{0, 9, 1}));
}

TEST_F(Notice, ForcedCheckWhileOffChangesOnlyTheResult) {
  fakes_.outcome = Version{0, 9, 0};
  auto n = make({});
  EXPECT_FALSE(n->check(false));  // not forced and off: skipped, nothing published
  EXPECT_TRUE(fakes_.cards.empty());
  // Forcing gets past the switch, but the version found is only reported in the result: it is not
  // kept as newest seen, raises no notice, plans no next check and starts no install.
  auto card = n->check(true);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->result->code, UpdateCheckCode::Newer);
  EXPECT_TRUE(card->last_checked);
  EXPECT_EQ(card->newest_seen, std::nullopt);
  EXPECT_EQ(card->notice, std::nullopt);
  EXPECT_FALSE(n->snapshot().next_check);
  EXPECT_EQ(fakes_.starts, 0);
}

TEST_F(Notice, SecondCheckWhileOneRunsIsSkipped) {
  auto n = make(on());
  std::optional<un::UpdateNoticeCard> inner;
  un::UpdateNoticeCard during;
  // Runs on the same thread, inside the outer check's fetch. The notice must therefore not hold a
  // lock of its own here that check or card needs, or this test would hang.
  fakes_.during_fetch = [&] {
    inner = n->check(true);
    during = n->card();
  };
  ASSERT_TRUE(n->check(false));
  EXPECT_FALSE(inner);
  EXPECT_TRUE(during.checking);
  EXPECT_EQ(fakes_.fetches, 1);
  EXPECT_FALSE(n->snapshot().checking);
}

TEST_F(Notice, OfferRules) {
  struct Case {
    const char* name;
    un::UpdateNoticeFile file;
    std::size_t peers;
    Version installed;
    OfferPhase want_offer;
    std::optional<Version> want_last_run;
    bool want_owed;
  };
  un::UpdateNoticeFile last_run_old;
  last_run_old.last_run = Version{0, 8, 5};
  un::UpdateNoticeFile last_run_newer;
  last_run_newer.last_run = Version{0, 9, 0};
  un::UpdateNoticeFile owed;
  owed.offer_owed = true;
  un::UpdateNoticeFile same;
  same.last_run = INSTALLED;
  un::UpdateNoticeFile answered;
  answered.offer_answered = true;
  answered.last_run = Version{0, 1, 0};
  // With no last run on file, the peers decide: 0 means a fresh installation, so the installed
  // version is recorded; 2 means an existing user, so the offer is due and marked owed. After an
  // update, last_run stays at 0.8.5 while the offer is due, so a restart before it is shown finds
  // the same difference again. When no offer is due, last_run moves to the installed version, even
  // downwards from 0.9.0.
  const Case cases[] = {
      {"fresh installation, no peers", {}, 0, INSTALLED, OfferPhase::none, INSTALLED, false},
      {"user from before the notice", {}, 2, INSTALLED, OfferPhase::due, std::nullopt, true},
      {"owed offer survives restarts", owed, 0, INSTALLED, OfferPhase::due, std::nullopt, true},
      {"updated since the last run", last_run_old, 0, INSTALLED, OfferPhase::due, Version{0, 8, 5}, false},
      {"same version as last run", same, 3, INSTALLED, OfferPhase::none,
       INSTALLED, false},
      {"older program runs", last_run_newer, 0, INSTALLED, OfferPhase::none, INSTALLED, false},
      {"answered once, never again", answered, 5, INSTALLED, OfferPhase::none, INSTALLED, false},
      {"checks on", on(), 5, INSTALLED, OfferPhase::none, INSTALLED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a file saved by the previous case would satisfy the existence check below.
    fs::remove_all(dir_);
    auto n = make(c.file, nullptr, c.installed);
    n->evaluate_offer(c.peers);
    n->evaluate_offer(c.peers + 1);  // only the first running snapshot counts
    const auto s = n->snapshot();
    EXPECT_EQ(s.offer, c.want_offer);
    EXPECT_EQ(s.stored.last_run, c.want_last_run);
    EXPECT_EQ(s.stored.offer_owed, c.want_owed);
    // Written exactly when a stored field changed, and then with the new values.
    EXPECT_EQ(fs::exists(dir_ / "update-notice.json"), s.stored != c.file);
    if (s.stored != c.file) {
      EXPECT_EQ(un::read_state_file(dir_), s.stored);
    }
    EXPECT_EQ(n->card().offer, c.want_offer != OfferPhase::none);
  }
}

TEST_F(Notice, OfferShownDismissedAndReset) {
  auto n = make({});
  n->evaluate_offer(1);
  ASSERT_EQ(n->snapshot().offer, OfferPhase::due);
  auto shown = n->offer_shown();
  EXPECT_TRUE(shown.offer);
  EXPECT_EQ(n->snapshot().stored.last_run, INSTALLED);
  EXPECT_FALSE(un::read_state_file(dir_).offer_answered);  // comes back after the next update

  auto dismissed = n->dismiss(un::DismissKind::offer);
  ASSERT_TRUE(dismissed);
  EXPECT_FALSE(dismissed->offer);
  EXPECT_TRUE(un::read_state_file(dir_).offer_answered);

  // Starts again from an empty state in memory, so the answer saved above does not suppress this
  // offer.
  auto again = make({});
  again->evaluate_offer(1);
  auto reset = again->reset_offer();
  EXPECT_FALSE(reset.offer);
  EXPECT_EQ(un::read_state_file(dir_).last_run, INSTALLED);
}

TEST_F(Notice, SwitchingChecks) {
  un::UpdateNoticeFile f;
  f.last_attempt = 10'000;
  f.newest_seen = Version{0, 9, 0};
  fakes_.now = 10'000 + 1200;
  fakes_.r1801 = 77;
  auto n = make(f);
  n->evaluate_offer(1);
  // Switching on also answers the pending offer. Only 1200 s have passed since the attempt, so the
  // next check is at 10000 + 86400 + 77 = 96477.
  auto card = n->set_enabled(true);
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->enabled);
  EXPECT_FALSE(card->offer);
  // Within an hour of the last attempt: the daily time.
  EXPECT_EQ(n->snapshot().next_check, std::optional<std::uint64_t>(10'000 + 86400 + 77));
  auto stored = un::read_state_file(dir_);
  EXPECT_TRUE(stored.enabled);
  EXPECT_TRUE(stored.offer_answered);
  EXPECT_EQ(stored.last_run, INSTALLED);

  card = n->set_enabled(false);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->newest_seen, std::nullopt);
  EXPECT_EQ(card->notice, std::nullopt);
  EXPECT_FALSE(n->snapshot().next_check);
}

TEST_F(Notice, UnwritableFile) {
  // A plain file in the directory's place makes saving fail even for root, which permission bits
  // would not stop.
  fs::create_directories(dir_.parent_path());
  { std::ofstream(dir_) << "a file where the directory should be"; }
  std::vector<std::string> warnings;
  vantor::log::Observer watch([&](const vantor::log::Record& r) {
    if (r.level == vantor::log::Level::warn && r.message == "update notice") warnings.push_back(r.target);
  });
  auto n = make(on());
  fakes_.outcome = un::NoInformation{};
  ASSERT_TRUE(n->check(false));
  EXPECT_EQ(warnings.size(), 2u);
  EXPECT_EQ(fakes_.cards.size(), 2u);

  const auto published = fakes_.cards.size();
  // Unlike a check, which goes on with a warning when it cannot save, a switch that cannot be
  // saved is refused: no card is returned or published.
  auto off = n->set_enabled(false);
  EXPECT_FALSE(off);
  EXPECT_TRUE(n->snapshot().stored.enabled);  // the switch stays where it was
  EXPECT_EQ(fakes_.cards.size(), published);
  fs::remove(dir_);
}

TEST_F(Notice, CardJsonKeepsThePageOrder) {
  auto n = make(on());
  fakes_.outcome = Version{0, 9, 0};
  auto card = n->check(false);
  // Compared as text because a parsed comparison would not notice a changed key order.
  EXPECT_EQ(un::to_json(*card).dump(),
            R"({"seq":2,"enabled":true,"lastChecked":1000000,"installedVersion":"0.8.6","newestSeen":"0.9.0",)"
            R"("notice":"0.9.0","result":{"code":"newer","version":"0.9.0"},"checking":false,"offer":false})");
}

TEST_F(Notice, TaskRunsTheCheckWhenItsTimeComes) {
  vantor::rt::Runtime rt(1, 1);
  fakes_.now = 50'000;
  auto n = make(on(), &rt);
  n->schedule_first_check();
  const auto due = *n->snapshot().next_check;
  std::promise<void> fetched;
  // A promise can be set only once, so a second fetch would throw here.
  fakes_.during_fetch = [&] { fetched.set_value(); };
  un::ensure_task(n);
  un::ensure_task(n);  // at most one task

  // Made-up time reaches the check; switching on again only wakes the task.
  fakes_.now = due;
  ASSERT_TRUE(n->set_enabled(true));
  ASSERT_EQ(fetched.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The promise is set in the middle of the fetch, so the check is still running at this point.
  // Wait up to 60 s for it to finish before reading its results.
  for (int i = 0; i < 6000 && n->snapshot().checking; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(n->snapshot().next_check, std::optional<std::uint64_t>(due + 86400));
  EXPECT_EQ(fakes_.fetches, 1);
  rt.stop();
}
