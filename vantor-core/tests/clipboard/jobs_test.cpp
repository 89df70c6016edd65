/*
 * Tests the blocking jobs underneath the engine, mostly by calling them directly on the test's
 * thread. apply_job decides on a remote item, writes it to the clipboard and, if the backend
 * reports its own writes, remembers the text so that local_change_job can drop the echo. These
 * jobs share the engine's state mutex, so a job that throws while holding it makes the later ones
 * fail. The last tests use extra threads and a backend that can be held up, to show what a slow
 * clipboard may and may not block.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "clipboard/jobs.hpp"
#include "clipboard/private_copy.hpp"
#include "support.hpp"

namespace vantor::clipboard::engine {
namespace {

using testing::EngineFixture;
using testing::MemoryBackend;
using namespace std::chrono_literals;

// Builds a consistent remote item. The hash is taken before the text is moved, and the id is one
// repeated byte, so items in the same state need different id arguments to count as distinct.
ClipboardItem item_of(std::string text, std::uint64_t hlc, std::uint8_t id) {
  ClipboardItem i;
  i.id.fill(id);
  i.clock = hlc;
  i.hash = text_hash(text);
  i.text = std::move(text);
  return i;
}

struct JobsTest : ::testing::Test {
  rt::Runtime rt{1, 2};
  std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>();
  EngineFixture f{rt, backend};
  ClipboardEngine& e = *f.engine;
};

TEST_F(JobsTest, AnAppliedTextIsItsOwnEchoExactlyOnce) {
  // Without this the expectation is never set up, because the default backend claims to suppress
  // its own writes.
  backend->caps->suppresses_own_writes = false;  // the engine must spot the echo itself
  f.db.peer("peer", true, true);
  auto report = apply_job(e, "peer", item_of("from peer", 1, 1), 1000);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->outcome, ClipboardApplyOutcome::Applied);
  EXPECT_TRUE(report->written);
  EXPECT_EQ(backend->written(), std::vector<std::string>{"from peer"});

  auto echo = local_change_job(e, "from peer");
  ASSERT_TRUE(echo);
  // Success with an empty value means "no item to send", which differs from a failed job. This
  // first match also uses up the expectation.
  EXPECT_FALSE(*echo);  // the write coming back: no item
  auto again = local_change_job(e, "from peer");
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);  // a second identical change is the user's
}

TEST_F(JobsTest, ADifferentChangeEndsTheEchoExpectation) {
  backend->caps->suppresses_own_writes = false;
  f.db.peer("peer", true, true);
  ASSERT_TRUE(apply_job(e, "peer", item_of("from peer", 1, 1), 1000));
  auto other = local_change_job(e, "something else");
  ASSERT_TRUE(other && *other);
  // The text written earlier now counts as a new copy by the user, because the change in between
  // has ended the expectation.
  auto late = local_change_job(e, "from peer");
  ASSERT_TRUE(late);
  EXPECT_TRUE(*late);
}

TEST_F(JobsTest, ABackendThatSuppressesItsOwnWritesExpectsNoEcho) {
  f.db.peer("peer", true, true);
  ASSERT_TRUE(apply_job(e, "peer", item_of("from peer", 1, 1), 1000));
  // If an echo were expected here, a real copy of the same text by the user would be swallowed,
  // since this backend never reports the write itself.
  auto change = local_change_job(e, "from peer");
  ASSERT_TRUE(change);
  EXPECT_TRUE(*change);
}

TEST_F(JobsTest, ApplyUsesTheSmallerOfSettingAndSessionBound) {
  f.db.peer("peer", true, true);
  // Here the setting of 10 is the tighter bound for 11 characters. Afterwards the roles are
  // swapped: a setting of 1000 and a session bound of 10.
  f.settings->max_clipboard_size = 10;
  auto r = apply_job(e, "peer", item_of(std::string(11, 'x'), 1, 1), 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, ClipboardApplyOutcome::TooLarge);
  f.settings->max_clipboard_size = 1000;
  r = apply_job(e, "peer", item_of(std::string(11, 'x'), 1, 1), 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, ClipboardApplyOutcome::TooLarge);
  EXPECT_EQ(r->text_len, 11u);
  // The receive time stays 0 for an item that was not applied, while the length is reported in
  // either case.
  EXPECT_EQ(r->received_at_ms, 0);
}

TEST_F(JobsTest, SendFlagsInOrderOrTheFirstError) {
  f.db.peer("a", true, false);
  f.db.peer("b", false, true);
  f.db.peer("r", true, true, "revoked");
  // Results follow the order of the request, not of the table. Revoked and unknown peers yield
  // false and not an error.
  auto flags = send_flags_job(e, {"b", "a", "r", "unknown"});
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags, (std::vector<bool>{false, true, false, false}));
  // A value of the wrong type in the second row fails the whole job.
  f.db.exec("CREATE TABLE peers2 AS SELECT * FROM peers");
  f.db.exec("DROP TABLE peers");
  // The flag columns are declared ANY, so the table can hold the word 'yes' where the job expects
  // a number.
  f.db.exec("CREATE TABLE peers (peer_id TEXT PRIMARY KEY, status TEXT, clip_send ANY, clip_receive ANY)");
  f.db.exec("INSERT INTO peers SELECT * FROM peers2");
  f.db.exec("UPDATE peers SET clip_send = 'yes' WHERE peer_id = 'b'");
  // "a" alone would succeed, but no partial list is returned that a caller could mistake for
  // complete.
  auto failed = send_flags_job(e, {"a", "b", "r"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), state::StateErrc::Database);
}

TEST(JobsWithoutBackend, AnAppliedItemIsKeptButNotWritten) {
  rt::Runtime rt{1, 1};
  EngineFixture f{rt, nullptr};
  f.db.peer("peer", true, true);
  auto r = apply_job(*f.engine, "peer", item_of("text", 5, 1), 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, ClipboardApplyOutcome::Applied);
  // With no backend the item still counts as applied and is kept as the last received one. Only
  // the written flag tells the difference.
  EXPECT_FALSE(r->written);
  EXPECT_EQ(r->received_at_ms, f.clock->now_unix_ms());
  auto current = f.engine->state_lock.lock_ignoring_poison()->last_received;
  ASSERT_TRUE(current);
  EXPECT_EQ(current->content, "text");
}

TEST_F(JobsTest, APoisonedClipboardMutexFailsEveryLockedJob) {
  // A job that failed part-way: its runner reports the mutex as poisoned, as do all
  // later locked jobs; forgetting the echo quietly does nothing.
  auto boom = [this] {
    // The guard is still held when the exception leaves the function, and that is what marks the
    // mutex as poisoned.
    auto held = e.state_lock.lock();
    throw std::runtime_error("failed while holding");
  };
  auto ran = rt::block_on(rt, rt::blocking(rt, std::move(boom)));
  EXPECT_FALSE(ran);
  const std::string poisoned = "I/O error: clipboard mutex poisoned";
  EXPECT_EQ(local_change_job(e, "x").error().fmt(), poisoned);
  EXPECT_EQ(stamp_text_job(e, "x").error().fmt(), poisoned);
  EXPECT_EQ(apply_job(e, "p", item_of("x", 1, 1), 10).error().fmt(), poisoned);
  EXPECT_EQ(send_flags_job(e, {}).error().fmt(), poisoned);
  // Has no result through which to report the poisoned mutex, so it only has to return without
  // throwing.
  forget_echo_job(e);
  auto stamped = rt::block_on(rt, run_stamp_text_job(f.engine, "x", WipeText::yes));
  EXPECT_EQ(stamped.error().fmt(), poisoned);
  EXPECT_EQ(rt::block_on(rt, run_send_flags_job(f.engine, {"a"})).error().fmt(), poisoned);
}

TEST(JobsWhileWriting, TheLastReceivedItemIsReadWithoutWaitingForAWrite) {
  rt::Runtime rt{1, 2};
  auto backend = std::make_shared<MemoryBackend>();
  EngineFixture f{rt, backend};
  // Must exceed the 20 s wait below. With a shorter deadline the write could give up first and
  // release the mutex, and the test would pass without proving anything.
  f.engine->writer = std::make_unique<TimedWriter>(backend, 60s);  // outlasts the test's patience
  f.db.peer("peer", true, true);
  backend->hold_writes(true);
  std::thread apply([&] {
    auto r = apply_job(*f.engine, "peer", item_of("from peer", 1, 1), 1000);
    EXPECT_TRUE(r);
  });
  ASSERT_TRUE(backend->wait_entered_write());  // the apply job holds the clipboard mutex now
  // Runs on its own thread so that a blocked read shows up as a timeout and does not hang the
  // test.
  auto got = std::async(std::launch::async, [&] { return current_item(*f.engine); });
  const bool answered = got.wait_for(20s) == std::future_status::ready;
  // Released before the result is asserted: the apply thread has to be joined, and the future's
  // destructor waits for its read, so leaving early would hang.
  backend->hold_writes(false);
  apply.join();
  ASSERT_TRUE(answered) << "clip.get waited for the clipboard write";
  auto item = got.get();
  ASSERT_TRUE(item);
  // The read finished while the write was still held, so the item is published before the
  // clipboard write completes.
  EXPECT_EQ(item->content, "from peer");
  EXPECT_EQ(item->origin, "peer");
}

TEST(JobsOnThePool, ClipboardJobsTakeOneBlockingThreadAtATime) {
  // Four blocking threads against four held reads: if each read took a thread, none would be left
  // for other work.
  rt::Runtime rt{1, 4};
  auto backend = std::make_shared<MemoryBackend>();
  EngineFixture f{rt, backend};
  backend->hold_reads(true);  // a clipboard whose owner does not answer
  std::vector<std::future<bool>> reads;
  for (int i = 0; i < 4; ++i) {
    // Shared with the completion handler, which runs after this loop iteration has ended.
    auto p = std::make_shared<std::promise<bool>>();
    reads.push_back(p->get_future());
    boost::asio::co_spawn(rt.executor(), read_text_job(f.engine),
                          [p](std::exception_ptr ep, Result<TextRead, state::StateError> r) {
                            p->set_value(!ep && r.has_value());
                          });
  }
  ASSERT_TRUE(backend->wait_entered_read());
  // Unrelated blocking work (a peers.list) still finds a thread.
  auto other = std::async(std::launch::async, [&] { return rt::block_on(rt, rt::blocking(rt, [] { return 7; })); });
  const bool other_ran = other.wait_for(20s) == std::future_status::ready;
  // Let go before the checks, so the reads can finish one after another even if the expectation
  // about the other work fails.
  backend->hold_reads(false);
  EXPECT_TRUE(other_ran) << "the clipboard reads held every blocking thread";
  for (auto& r : reads) {
    ASSERT_EQ(r.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(r.get());
  }
  // Four reads completed but never two at once, so the jobs queue for their turn without each
  // occupying a thread.
  EXPECT_EQ(backend->max_reads(), 1);
}

}  // namespace
}  // namespace vantor::clipboard::engine
