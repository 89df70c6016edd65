// The blocking jobs of the pairing invitation and the clipboard read: what they hand
// back, and what a worker that delivered nothing turns into.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "clipboard/jobs.hpp"
#include "engine/dbq_jobs.hpp"
#include "memory_clipboard.hpp"

namespace vantor::testing {
namespace {

namespace dbq = engine::dbq;

// Compares the job's result with a direct listing made right after it, so the machine's addresses
// must not change between the two.
TEST(InvitationAddresses, HandsBackTheSourcesListing) {
  rt::Runtime rt{1, 2};
  auto source = engine::net::make_local_interface_source();
  auto got = rt::block_on(rt, dbq::invitation_addresses(rt, source));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, engine::net::local_addresses());
  // Without this, two empty listings would pass as equal.
  EXPECT_FALSE(got->empty());
  EXPECT_FALSE(source->mutex().poisoned());
  // The guard is a temporary and gives the lock back at the end of the statement.
  EXPECT_TRUE(source->lock());  // released after the job
}

TEST(InvitationAddresses, StillReadsWhenTheSourcesMutexIsPoisoned) {
  rt::Runtime rt{1, 2};
  auto source = engine::net::make_local_interface_source();
  // Poisoned before the job starts, so the job meets the mark when it takes the lock.
  source->mutex().poison();
  auto got = rt::block_on(rt, dbq::invitation_addresses(rt, source));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, engine::net::local_addresses());
  // The job reads past the mark but does not clear it; later holders still see it.
  EXPECT_TRUE(source->mutex().poisoned());
  // The job gave the lock back: another holder that ignores the poison gets it.
  auto again = source->lock_ignoring_poison();
  EXPECT_EQ(again->interfaces(), *got);
}

struct ReadCase {
  const char* name;
  clipboard::TextRead current;
};

// The size limits are applied before the job gets its value. It passes on a TooLarge with its
// number just as it passes on text of exactly MAX_TEXT_BYTES.
TEST(CurrentClipboardText, HandsBackEachOutcomeUnchanged) {
  const ReadCase cases[] = {
      {"one byte", clipboard::ClipText{"x"}},
      {"text at the limit", clipboard::ClipText{std::string(clipboard::MAX_TEXT_BYTES, 'a')}},
      {"multi-byte text", clipboard::ClipText{"gr\xC3\xBC\xC3\x9F"}},
      {"no text", clipboard::NoText{}},
      {"too large", clipboard::TooLarge{clipboard::MAX_TEXT_BYTES + 1}},
      {"raw data too large", clipboard::TooLarge{clipboard::MAX_RAW_TEXT_BYTES}},
  };
  rt::Runtime rt{1, 2};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend for each case starts its counter at 0, so a count of 1 below means one read
    // per job.
    auto backend = std::make_shared<MemoryClipboard>(c.current);
    auto got = rt::block_on(rt, clipboard::engine::current_clipboard_text(rt, backend));
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(*got, c.current);
    EXPECT_EQ(backend->reads(), 1);
  }
}

// The backend throws inside the job, and the caller gets an Io error value instead of the
// exception. The message is a fixed one; the exception's own text does not appear in it.
TEST(CurrentClipboardText, FailedReadIsTheClipboardMutexPoisoned) {
  rt::Runtime rt{1, 2};
  auto backend = std::make_shared<MemoryClipboard>(clipboard::ClipText{"kept"});
  backend->fail_reads();
  auto got = rt::block_on(rt, clipboard::engine::current_clipboard_text(rt, backend));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), state::StateErrc::Io);
  EXPECT_EQ(got.error().fmt(), "I/O error: clipboard mutex poisoned");
  // The backend counts a read before it throws, so 1 shows that the failed read was tried and not
  // repeated.
  EXPECT_EQ(backend->reads(), 1);
}

}  // namespace
}  // namespace vantor::testing
