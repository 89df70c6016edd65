// Expiry, retention, the free-space recheck and the reconcile at start; a receiver
// killed mid-transfer in a child process and picked up again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>

#include "receiver/receiver_fixture.hpp"

namespace vantor::testing {
namespace {

namespace rx = transfer::receiver;
const StreamKey S1{1, 3};
constexpr std::int64_t DAY = 86'400'000;

// Sets a file's last write to the given Unix milliseconds.
void set_mtime_ms(const std::filesystem::path& p, std::int64_t ms) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

std::string upper_hex(const transfer::store::Id16& id) {
  std::string h = hex_encode(id);
  for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

// A completed row whose file lies in the incoming directory.
void completed(ReceiverFixture& f, std::uint8_t id, const std::string& name, std::int64_t expires_at) {
  const auto content = bytes_of(100, id);
  f.set_mode("auto");
  f.offer(StreamKey{9, id}, ReceiverFixture::offer_of(id, content, 4096, name));
  f.send_all(StreamKey{9, id}, id, content);
  f.exec("UPDATE incoming_transfers SET expires_at = " + std::to_string(expires_at) +
         " WHERE hex(transfer_id) LIKE '" + hex_encode(id16(id)).substr(0, 2) + "%'");
}

TEST(Expiry, PendingOffersAfterADayAndStalledRowsAfterTheirTime) {
  ReceiverFixture f;
  const auto start = f.clock->now;
  f.offer(StreamKey{1, 1}, ReceiverFixture::offer_of(1, bytes_of(10)));
  f.clock->now = start + 1;
  f.offer(StreamKey{1, 2}, ReceiverFixture::offer_of(2, bytes_of(10)));
  f.exec("UPDATE incoming_transfers SET expires_at = 0");  // the age decides, not expires_at
  f.clock->now = start + DAY;
  ASSERT_TRUE(rx::expire(f.rs));
  EXPECT_EQ(f.row(1).state, IncomingState::cancelled);
  EXPECT_EQ(f.row(1).reason_code, 206u);
  EXPECT_EQ(f.row(2).state, IncomingState::pending_accept);

  ReceiverFixture g;
  g.set_mode("auto");
  for (std::uint8_t id : {1, 2, 3}) g.offer(StreamKey{1, id}, ReceiverFixture::offer_of(id, bytes_of(10'000)));
  ASSERT_TRUE(rx::detach_session(g.rs, 1));
  g.offer(StreamKey{2, 3}, ReceiverFixture::offer_of(3, bytes_of(10'000)));  // 3 is live again
  g.exec("UPDATE incoming_transfers SET expires_at = " + std::to_string(g.clock->now));
  g.exec("UPDATE incoming_transfers SET state = 'verifying' WHERE hex(transfer_id) LIKE '02%'");
  ASSERT_TRUE(rx::expire(g.rs));
  EXPECT_EQ(g.row(1).state, IncomingState::failed);
  EXPECT_EQ(g.row(1).reason_code, 206u);
  EXPECT_EQ(g.row(2).state, IncomingState::verifying);
  EXPECT_EQ(g.row(3).state, IncomingState::receiving);
}

TEST(Expiry, OnTheDesktopExpiredRowsGoAndReceivedFilesStay) {
  for (const bool owns : {false, true}) {
    ReceiverFixture f;
    f.rs.owns_received_files = owns;
    completed(f, 1, "a.txt", 0);
    completed(f, 2, "shared.txt", 0);
    completed(f, 3, "keep.txt", INT64_MAX);
    // Row 4 names the same received file as row 2.
    f.exec("INSERT INTO incoming_transfers SELECT peer_id, x'04040404040404040404040404040404', file_name, file_size, "
           "hash_alg, expected_hash, chunk_size, mime_type, x'44444444444444444444444444444444', destination_dir, "
           "part_path, final_path, received_offset, state, sender_paused, receiver_paused, receiver_pause_reason, "
           "reason_code, created_at, updated_at, last_activity_at, " + std::to_string(INT64_MAX) +
           " FROM incoming_transfers WHERE hex(transfer_id) LIKE '02%'");
    ASSERT_TRUE(rx::expire(f.rs));
    EXPECT_FALSE(f.has_row(1));
    EXPECT_FALSE(f.has_row(2));
    EXPECT_TRUE(f.has_row(3));
    const std::filesystem::path in(f.incoming());
    EXPECT_EQ(std::filesystem::exists(in / "a.txt"), !owns) << owns;
    EXPECT_TRUE(std::filesystem::exists(in / "shared.txt")) << "still named by another row";
    EXPECT_TRUE(std::filesystem::exists(in / "keep.txt"));
  }
}

TEST(Retention, KeepsExactlyTheLimitsPerPeer) {
  ReceiverFixture f;
  auto fill = [&](const std::string& peer, const std::string& state, int n) {
    f.exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + std::to_string(n) +
           ") INSERT INTO incoming_transfers (peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, "
           "chunk_size, part_id, state, created_at, updated_at, last_activity_at, expires_at) SELECT '" + peer +
           "', randomblob(16), 'f', 1, 1, zeroblob(32), 4096, randomblob(16), '" + state +
           "', 0, i, 0, " + std::to_string(INT64_MAX) + " FROM s");
  };
  fill(f.peer, "completed", 10'001);
  fill(f.peer, "failed", 600);
  fill(f.peer, "cancelled", 400);
  fill(f.other_peer, "cancelled", 1'001);
  ASSERT_TRUE(rx::expire(f.rs));
  EXPECT_EQ(f.count("SELECT count(*) FROM incoming_transfers WHERE state = 'completed'"), 10'000);
  EXPECT_EQ(f.count("SELECT min(updated_at) FROM incoming_transfers WHERE state = 'completed'"), 2);
  EXPECT_EQ(f.count("SELECT count(*) FROM incoming_transfers WHERE peer_id = '" + f.peer +
                    "' AND state != 'completed'"),
            1'000);
  EXPECT_EQ(f.count("SELECT count(*) FROM incoming_transfers WHERE peer_id = '" + f.other_peer + "'"), 1'000);
}

TEST(Retention, EvictsTheOldestCompletedRow) {
  ReceiverFixture f;
  EXPECT_FALSE(*rx::retain_completed(f.rs));
  completed(f, 1, "a.txt", INT64_MAX);
  auto r = rx::retain_completed(f.rs);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(f.has_row(1));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(f.incoming()) / "a.txt"));
}

TEST(Recheck, LiftsASpacePauseWhenTheVolumeHasRoom) {
  ReceiverFixture f;
  f.set_mode("auto");
  const auto content = bytes_of(2'000'000);
  f.offer(S1, ReceiverFixture::offer_of(1, content, 65'536));
  for (std::uint64_t off = 0; off < 1'048'576; off += 65'536)
    f.data(S1, off, std::string_view(content).substr(off, 65'536));
  ASSERT_TRUE(rx::detach_session(f.rs, 1));
  // Part file 1,000,000 bytes, received 1,000,000: 983,040 held, 1,016,960 missing.
  std::filesystem::resize_file(*f.row(1).part_path, 1'000'000);
  f.exec("UPDATE incoming_transfers SET received_offset = 1000000, receiver_paused = 1, receiver_pause_reason = 'space'");
  f.space->free = 1'016'960 + 1000 - 1;
  auto none = rx::recheck_space(f.rs);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->outbox.empty());
  f.space->free = 1'016'960 + 1000;
  auto fx = rx::recheck_space(f.rs);
  ASSERT_TRUE(fx);
  EXPECT_EQ(sent_of(*fx).resumes_to_peer.size(), 1u);
  EXPECT_EQ(f.row(1).receiver_pause_reason, std::nullopt);
  EXPECT_EQ(f.row(1).state, IncomingState::paused);
  // A user's pause is never lifted here.
  f.exec("UPDATE incoming_transfers SET receiver_paused = 1, receiver_pause_reason = 'user'");
  EXPECT_TRUE(rx::recheck_space(f.rs)->outbox.empty());
}

TEST(Reconcile, ParksDownloadsAtTheirSafeOffset) {
  struct Case {
    std::uint64_t part_len;
    std::uint64_t received;
    std::uint64_t want;
  };
  for (const Case c : {Case{10'000, 8192, 8192}, Case{5000, 8192, 4096}, Case{100'000, 100'000, 100'000}}) {
    ReceiverFixture f;
    f.set_mode("auto");
    const auto content = bytes_of(100'000);
    f.offer(S1, ReceiverFixture::offer_of(1, content));
    f.data(S1, 0, std::string_view(content).substr(0, 4096));
    ASSERT_TRUE(rx::detach_session(f.rs, 1));  // records the part path
    const auto part = *f.row(1).part_path;
    write_file(part, content.substr(0, c.part_len));
    f.exec("UPDATE incoming_transfers SET received_offset = " + std::to_string(c.received));
    auto fx = rx::reconcile_at_start(f.rs);
    ASSERT_TRUE(fx) << fx.error().fmt();
    EXPECT_EQ(f.row(1).state, IncomingState::paused);
    EXPECT_EQ(f.row(1).received_offset, c.want);
    EXPECT_EQ(std::filesystem::file_size(part), std::min(c.part_len, c.want));
  }
  ReceiverFixture m;
  m.set_mode("auto");
  m.offer(S1, ReceiverFixture::offer_of(1, bytes_of(100'000)));
  m.data(S1, 0, bytes_of(100'000).substr(0, 4096));
  ASSERT_TRUE(rx::detach_session(m.rs, 1));
  std::filesystem::remove(*m.row(1).part_path);
  ASSERT_TRUE(rx::reconcile_at_start(m.rs));
  EXPECT_EQ(m.row(1).received_offset, 0u);
  EXPECT_EQ(m.row(1).part_path, std::nullopt);
}

// A verifying row at the moment of a crash, with what promotion had left on disk.
struct Settle {
  const char* name;
  bool part;                // the part file is still there
  const char* final_file;   // "", "same" (the verified bytes), "foreign", "placeholder" (empty)
  const char* want;         // "verify0", "verify1", "complete", "fail"
  transfer::fs::PlaceMode mode = transfer::fs::PlaceMode::Move;
};

TEST(Reconcile, SettlesInterruptedVerifications) {
  using transfer::fs::PlaceMode;
  const Settle cases[] = {
      {"part only", true, "", "verify0"},
      {"nothing left", false, "", "fail"},
      {"placed, part gone", false, "same", "complete"},
      {"foreign file, part gone", false, "foreign", "fail"},
      {"both, final is ours", true, "same", "complete"},
      {"both, final foreign", true, "foreign", "verify1"},
      {"our placeholder", true, "placeholder", "verify0", PlaceMode::Placeholder},
      {"placeholder of a link that fell back", true, "placeholder", "verify0", PlaceMode::Link},
      // A move makes no placeholder: a fresh empty file at the name is the user's.
      {"user's empty file, move", true, "placeholder", "verify1", PlaceMode::Move},
  };
  for (const auto& c : cases) {
    ReceiverFixture f;
    f.rs.place_mode = c.mode;
    f.set_mode("auto");
    // Acknowledged in steps, so that the row names its part file.
    f.rs.streams.insert(S1.session_id, transfer::PeerLimits{1'048'576, 4, 8192, true});
    const auto content = bytes_of(10'000);
    f.offer(S1, ReceiverFixture::offer_of(1, content));
    for (std::uint64_t off = 0; off < 10'000; off += 4096) f.data(S1, off, std::string_view(content).substr(off, 4096));
    auto v = f.fin(S1, 1);  // verifying, final path planned
    f.rs.streams = {};
    const auto r = f.row(1);
    const std::string final_path = *r.final_path;
    const std::string fin = c.final_file;
    if (fin == "same") write_file(final_path, content);
    if (fin == "foreign") write_file(final_path, "user's own file");
    if (fin == "placeholder") write_file(final_path, "");
    if (!c.part) std::filesystem::remove(*r.part_path);
    f.clock->now += 1000;
    auto fx = rx::reconcile_at_start(f.rs);
    ASSERT_TRUE(fx) << c.name << ": " << fx.error().fmt();
    const std::string want = c.want;
    const auto after = f.row(1);
    if (want == "complete") {
      EXPECT_EQ(after.state, IncomingState::completed) << c.name;
      EXPECT_EQ(read_file(final_path), content) << c.name;
      EXPECT_FALSE(std::filesystem::exists(*r.part_path)) << c.name;
    } else if (want == "fail") {
      EXPECT_EQ(after.state, IncomingState::failed) << c.name;
      EXPECT_EQ(after.reason_code, 302u);
      EXPECT_EQ(fx->notices.at(0).kind, 5);
    } else {
      ASSERT_EQ(fx->verifications.size(), 1u) << c.name;
      EXPECT_EQ(fx->verifications[0].name_attempt, want == "verify1" ? 1u : 0u) << c.name;
      f.run_verifications(*fx);
      EXPECT_EQ(f.row(1).state, IncomingState::completed) << c.name;
      EXPECT_EQ(read_file(*f.row(1).final_path), content) << c.name;
    }
    if (fin == "foreign") {
      EXPECT_EQ(read_file(final_path), "user's own file") << c.name;
    }
    if (fin == "placeholder" && want == "verify1") {
      EXPECT_TRUE(std::filesystem::exists(final_path)) << c.name;
      EXPECT_EQ(read_file(final_path), "") << c.name;
    }
  }
}

// A file received whole into a folder that holds someone else's file at its name, cut
// before its placement and before its part file's name reached the disk: the restart
// finds neither its part file nor its placement and takes it up from the start, leaving
// the other file alone. The intent names the free name it will land at; the second case
// is a row cut while it still named the taken one (between a taken name and the next try).
TEST(Reconcile, AWholeFileCutBeforeItsPlacementIntoATakenNameStartsAgainFromZero) {
  for (const bool names_taken_one : {false, true}) {
    SCOPED_TRACE(names_taken_one ? "the row names the taken name" : "the row names the free name");
    ReceiverFixture f;
    f.set_mode("auto");
    std::filesystem::create_directories(f.incoming());
    const std::string taken = f.incoming() + "/file.bin", free_name = f.incoming() + "/file (1).bin";
    write_file(taken, "user's own file");
    // A window beyond the file: its only checkpoint comes with its last bytes.
    f.rs.streams.insert(S1.session_id, transfer::PeerLimits{1'048'576, 4, 65'536, true});
    const auto content = bytes_of(10'000);
    f.offer(S1, ReceiverFixture::offer_of(1, content));
    for (std::uint64_t off = 0; off < 10'000; off += 4096) f.data(S1, off, std::string_view(content).substr(off, 4096));
    auto v = f.fin(S1, 1);
    ASSERT_EQ(v.verifications.size(), 1u);
    ASSERT_FALSE(f.row(1).part_path) << "not received whole";
    EXPECT_EQ(f.row(1).final_path, free_name);
    if (names_taken_one) f.exec("UPDATE incoming_transfers SET final_path = '" + taken + "'");
    // The cut: the part file's name never reached the disk.
    for (const auto& e : std::filesystem::directory_iterator(f.incoming()))
      if (transfer::fs::parse_staging_name(e.path().filename().string())) std::filesystem::remove(e.path());
    f.rs.streams = {};
    auto fx = rx::reconcile_at_start(f.rs);
    ASSERT_TRUE(fx) << fx.error().fmt();
    EXPECT_EQ(f.row(1).state, IncomingState::paused);
    EXPECT_EQ(f.row(1).reason_code, std::nullopt);
    EXPECT_EQ(f.row(1).received_offset, 0u);
    for (const auto& n : fx->notices) EXPECT_NE(n.kind, 5) << "a failed notice";
    EXPECT_EQ(read_file(taken), "user's own file");
    // The sender's offer again: it arrives beside the other file.
    const StreamKey S2{2, 5};
    f.rs.streams.insert(S2.session_id, transfer::PeerLimits{1'048'576, 4, 65'536, true});
    auto again = ReceiverFixture::offer_of(1, content);
    again.resume_only = true;
    auto offered = f.offer(S2, again);
    ASSERT_EQ(sent_of(offered).acks.size(), 1u);
    EXPECT_EQ(sent_of(offered).acks[0].second.offset, 0u);
    f.send_all(S2, 1, content);
    ASSERT_EQ(f.row(1).state, IncomingState::completed);
    EXPECT_EQ(f.row(1).final_path, free_name);
    EXPECT_EQ(read_file(free_name), content);
    EXPECT_EQ(read_file(taken), "user's own file");
  }
}

// A cancel that reached a verifying transfer, by the user or by the sender, then a crash
// before the verification ended (with or without the file already placed): the
// cancel holds after the restart, and no verified file stays behind.
TEST(Reconcile, ACancelDuringVerificationSurvivesACrash) {
  struct Case {
    const char* name;
    bool by_user;
    bool placed;
  };
  for (const Case c : {Case{"user, before placement", true, false}, Case{"user, after placement", true, true},
                       Case{"sender, before placement", false, false}, Case{"sender, after placement", false, true}}) {
    ReceiverFixture f;
    f.set_mode("auto");
    f.rs.streams.insert(S1.session_id, transfer::PeerLimits{1'048'576, 4, 8192, true});
    const auto content = bytes_of(10'000);
    f.offer(S1, ReceiverFixture::offer_of(1, content));
    for (std::uint64_t off = 0; off < 10'000; off += 4096) f.data(S1, off, std::string_view(content).substr(off, 4096));
    auto v = f.fin(S1, 1);  // verifying; the live entry waits for the promotion
    ASSERT_EQ(v.verifications.size(), 1u);
    const std::uint32_t code = c.by_user ? 205 : 204;
    if (c.by_user) {
      ASSERT_TRUE(rx::cancel(f.rs, f.peer, id16(1)));
    } else {
      ps::TransferCancel msg;
      msg.transfer_id = id16(1);
      msg.code = code;
      ASSERT_TRUE(rx::on_cancel(f.rs, f.peer, S1, msg));
    }
    const auto r = f.row(1);
    // The crash: promotion had moved the verified file to its name, or not begun.
    if (c.placed) std::filesystem::rename(*r.part_path, *r.final_path);
    f.rs.streams = {};
    auto fx = rx::reconcile_at_start(f.rs);
    ASSERT_TRUE(fx) << c.name << ": " << fx.error().fmt();
    EXPECT_TRUE(fx->verifications.empty()) << c.name;
    const auto after = f.row(1);
    EXPECT_EQ(after.state, IncomingState::cancelled) << c.name;
    EXPECT_EQ(after.reason_code, code) << c.name;
    ASSERT_EQ(fx->notices.size(), 1u) << c.name;
    EXPECT_EQ(fx->notices[0].kind, 4) << c.name;
    EXPECT_FALSE(std::filesystem::exists(*r.final_path)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(*r.part_path)) << c.name;
  }
}

// A cancelled verification whose final name holds a file the user made with the same
// bytes, while the part file is still there: that file is not promotion's and stays.
TEST(Reconcile, ACancelKeepsAnIdenticalFileThatPromotionDidNotPlace) {
  ReceiverFixture f;
  f.set_mode("auto");
  const auto content = bytes_of(10'000);
  f.offer(S1, ReceiverFixture::offer_of(1, content));
  for (std::uint64_t off = 0; off < 10'000; off += 4096) f.data(S1, off, std::string_view(content).substr(off, 4096));
  f.fin(S1, 1);
  ASSERT_TRUE(rx::cancel(f.rs, f.peer, id16(1)));
  const auto r = f.row(1);
  write_file(*r.final_path, content);
  f.rs.streams = {};
  ASSERT_TRUE(rx::reconcile_at_start(f.rs));
  EXPECT_EQ(f.row(1).state, IncomingState::cancelled);
  EXPECT_EQ(read_file(*r.final_path), content);
}

// The file is placed and verified but its directory cannot be flushed: the row is left
// for the next start's reconcile, which completes it, instead of failing with the file
// in place.
TEST(Reconcile, APlacedFileWhoseDirectoryWasNotFlushedIsCompletedAtTheNextStart) {
  class FlushFails final : public transfer::fs::ForwardingFileHook {
   public:
    FlushFails() : ForwardingFileHook(transfer::fs::os_file_hook()) {}
    bool armed = false;
    Result<void, IoError> sync_dir(const std::filesystem::path& p) override {
      if (armed) return unexpected(IoError::from_errno(EIO));
      return inner_->sync_dir(p);
    }
  };
  ReceiverFixture f;
  auto hook = std::make_shared<FlushFails>();
  f.rs.file_hook = hook;
  f.set_mode("auto");
  const auto content = bytes_of(10'000);
  f.offer(S1, ReceiverFixture::offer_of(1, content));
  for (std::uint64_t off = 0; off < 10'000; off += 4096) f.data(S1, off, std::string_view(content).substr(off, 4096));
  auto fx = f.fin(S1, 1);
  ASSERT_EQ(fx.verifications.size(), 1u);
  hook->armed = true;
  {
    // The folder that gives the file its name could not be flushed: no row says it is
    // in place, and the refusal is said as a refused write.
    store::StateDb::Batch batch(f.db);
    auto req = std::move(fx.verifications[0]);
    auto outcome = transfer::fs::promote(req);
    ASSERT_EQ(outcome.kind, transfer::fs::PromotionOutcome::Kind::Io);
    EXPECT_FALSE(outcome.final_path.empty());
    auto done = rx::finish_verification(f.rs, std::move(req), outcome);
    ASSERT_FALSE(done);
    ASSERT_TRUE(done.error().db_error() && done.error().db_error()->write_refused());
    EXPECT_TRUE(batch.commit());
  }
  auto r = f.row(1);
  EXPECT_EQ(r.state, IncomingState::verifying);
  ASSERT_TRUE(r.final_path);
  EXPECT_EQ(read_file(*r.final_path), content);
  EXPECT_TRUE(f.rs.streams.live().empty());

  hook->armed = false;  // the next start
  auto again = rx::reconcile_at_start(f.rs);
  ASSERT_TRUE(again) << again.error().fmt();
  EXPECT_TRUE(again->verifications.empty());
  r = f.row(1);
  EXPECT_EQ(r.state, IncomingState::completed);
  EXPECT_EQ(read_file(*r.final_path), content);
}

TEST(Reconcile, RemovesOrphanedStagingFilesAndNothingTheUserOwns) {
  for (const bool owns : {false, true}) {
    ReceiverFixture f;
    f.rs.owns_received_files = owns;
    f.set_mode("auto");
    f.offer(S1, ReceiverFixture::offer_of(1, bytes_of(10'000)));
    f.data(S1, 0, bytes_of(10'000).substr(0, 4096));
    ASSERT_TRUE(rx::detach_session(f.rs, 1));
    const std::filesystem::path in(f.incoming());
    write_file(in / ".brindlex-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.copy", "orphan");
    set_mtime_ms(in / ".brindlex-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.copy", f.clock->now - 8 * DAY);
    write_file(in / ".brindlex-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.copy", "31 digits");
    write_file(in / "holiday.jpg", "user's");
    std::filesystem::create_directories(in / "album");
    ASSERT_TRUE(rx::reconcile_at_start(f.rs));
    EXPECT_FALSE(std::filesystem::exists(in / ".brindlex-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.copy"));
    EXPECT_TRUE(std::filesystem::exists(*f.row(1).part_path)) << "a paused row's part file stays";
    EXPECT_TRUE(std::filesystem::exists(in / "album"));
    if (!owns) {
      EXPECT_TRUE(std::filesystem::exists(in / "holiday.jpg"));
      EXPECT_TRUE(std::filesystem::exists(in / ".brindlex-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.copy"));
    } else {
      EXPECT_FALSE(std::filesystem::exists(in / "holiday.jpg"));
    }
  }
}

// Finished rows are not read one by one at start, yet the directories they name are
// still searched for staging files nothing claims.
TEST(Reconcile, SearchesTheDirectoriesFinishedRowsName) {
  ReceiverFixture f;
  f.set_mode("auto");
  f.offer(S1, ReceiverFixture::offer_of(1, bytes_of(10'000)));
  const std::filesystem::path dest = std::filesystem::path(f.incoming()).parent_path() / "chosen";
  const std::filesystem::path parts = std::filesystem::path(f.incoming()).parent_path() / "parts";
  std::filesystem::create_directories(dest);
  std::filesystem::create_directories(parts);
  f.exec("UPDATE incoming_transfers SET state = 'cancelled', reason_code = 205, destination_dir = '" + dest.string() +
         "', part_path = '" + (parts / "gone.part").string() + "'");
  // The cancelled row's own part file (fresh), and an old one of no known row.
  const auto own = dest / (".brindlex-" + upper_hex(f.row(1).part_id) + ".part");
  write_file(own, "orphan");
  write_file(parts / ".brindlex-CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC.copy", "orphan");
  set_mtime_ms(parts / ".brindlex-CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC.copy", f.clock->now - 8 * DAY);
  ASSERT_TRUE(rx::reconcile_at_start(f.rs));
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_FALSE(std::filesystem::exists(parts / ".brindlex-CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC.copy"));
  EXPECT_EQ(f.row(1).state, IncomingState::cancelled);
}

// A part file whose name reached the disk while its offer's row did not: no row names
// it, and it is this database's own (its part id carries the database's mark), so the
// next start removes it at once, not after the week that unknown files are given.
TEST(Reconcile, RemovesAFreshPartFileOfItsOwnThatNoRowNames) {
  ReceiverFixture f;
  f.set_mode("auto");
  f.rs.streams.insert(S1.session_id, transfer::PeerLimits{});
  const auto content = bytes_of(10'000);
  f.offer(S1, ReceiverFixture::offer_of(1, content));
  f.data(S1, 0, std::string_view(content).substr(0, 4096));
  const auto part = f.rs.streams.find({f.peer, id16(1)})->part_path;
  ASSERT_TRUE(std::filesystem::exists(part));
  f.exec("DELETE FROM incoming_transfers");
  f.rs.streams = {};
  // Another database's part file, as fresh, in the same folder.
  const auto foreign = std::filesystem::path(f.incoming()) / ".brindlex-DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD.part";
  write_file(foreign, "someone's part file, just written");
  ASSERT_TRUE(rx::reconcile_at_start(f.rs));
  EXPECT_FALSE(std::filesystem::exists(part)) << "a part file no row names stayed";
  EXPECT_TRUE(std::filesystem::exists(foreign)) << "another database's part file went";
}

// Two engines with their own state.db share one incoming directory: neither start
// deletes the other's staging files while they are recent, but old ones of nobody's go.
TEST(Reconcile, LeavesTheRecentStagingFilesOfAnotherDatabaseAlone) {
  ReceiverFixture a;
  a.set_mode("auto");
  a.offer(S1, ReceiverFixture::offer_of(1, bytes_of(10'000)));
  a.data(S1, 0, bytes_of(10'000).substr(0, 4096));  // a's live part file
  const auto a_part = a.rs.streams.find({a.peer, id16(1)})->part_path;
  ASSERT_TRUE(std::filesystem::exists(a_part));

  ReceiverFixture b;
  b.rs.incoming_dir = a.incoming();
  const std::filesystem::path in(a.incoming());
  write_file(in / ".brindlex-DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD.copy", "someone's copy, just made");
  set_mtime_ms(in / ".brindlex-DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD.copy", b.clock->now - DAY);
  write_file(in / ".brindlex-EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE.part", "left a week ago");
  set_mtime_ms(in / ".brindlex-EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE.part", b.clock->now - 8 * DAY);
  ASSERT_TRUE(rx::reconcile_at_start(b.rs));
  EXPECT_TRUE(std::filesystem::exists(a_part));
  EXPECT_TRUE(std::filesystem::exists(in / ".brindlex-DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD.copy"));
  EXPECT_FALSE(std::filesystem::exists(in / ".brindlex-EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE.part"));

  // a goes on receiving into its part file.
  const auto content = bytes_of(10'000);
  a.t0 += std::chrono::seconds(1);
  for (std::uint64_t off = 4096; off < 10'000; off += 4096) a.data(S1, off, std::string_view(content).substr(off, 4096));
  auto fx = a.fin(S1, 1);
  a.run_verifications(fx);
  EXPECT_EQ(a.row(1).state, IncomingState::completed);
  EXPECT_EQ(read_file(*a.row(1).final_path), content);
}

// The receiver runs in a child process that dies at a crash point (as a killed
// process would: no unwinding, no closing); the parent then starts over on the same
// state.db and directory and finishes the transfer. A file of one chunk arrives whole:
// its only checkpoint records it whole. Without a crash point the
// child dies once the completion is on its way to the peer: the start finds it done.
TEST(CrashRestart, AKilledReceiverResumesFromItsLastAcknowledgedOffset) {
  struct Kill {
    std::optional<engine::CrashPoint> at;
    int skip;
    std::size_t size;
  };
  constexpr std::size_t LARGE = 3 << 20, WHOLE = 100'000;
  for (const Kill k : {Kill{engine::CrashPoint::MidChunk, 5, LARGE}, Kill{engine::CrashPoint::BeforeAckPersistence, 1, LARGE},
                       Kill{engine::CrashPoint::AfterAckPersistence, 1, LARGE}, Kill{engine::CrashPoint::PromotionStart, 0, LARGE},
                       Kill{engine::CrashPoint::BeforeAckPersistence, 0, WHOLE},
                       Kill{engine::CrashPoint::AfterAckPersistence, 0, WHOLE},
                       Kill{engine::CrashPoint::PromotionStart, 0, WHOLE}, Kill{std::nullopt, 0, LARGE},
                       Kill{std::nullopt, 0, WHOLE}}) {
    const std::string point = k.at ? std::string(engine::crash_point_name(*k.at)) : "the completion told";
    SCOPED_TRACE(point + " of " + std::to_string(k.size) + " bytes");
    ReceiverFixture f;
    f.set_mode("auto");
    f.rs.streams.insert(1, transfer::PeerLimits{1'048'576, 4, 1 << 20, true});
    const auto content = bytes_of(k.size);
    const std::uint32_t chunk = 262'144;
    f.offer(S1, ReceiverFixture::offer_of(1, content, chunk));
    std::uint64_t acked = 0;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      class Die final : public transfer::engine::CrashHook {
       public:
        Kill k;
        mutable int seen = 0;
        explicit Die(Kill k) : k(k) {}
        bool stop_at(engine::CrashPoint p) const override {
          if (p == k.at && seen++ >= k.skip) ::_exit(0);
          return false;
        }
      };
      f.rs.crash = std::make_shared<Die>(k);
      for (std::uint64_t off = 0; off < content.size(); off += chunk)
        f.data(S1, off, std::string_view(content).substr(off, chunk));
      auto fx = f.fin(S1, 1);
      if (!k.at) {
        f.run_verifications(fx);
        ::_exit(sent_of(fx).fins.size() == 1 ? 0 : 4);
      }
      ::_exit(fx.verifications.empty() ? 2 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child did not stop at " << point;

    // A new engine start: nothing live, and the row says what is durable.
    f.rs.streams = {};
    acked = f.row(1).received_offset;
    auto fx = rx::reconcile_at_start(f.rs);
    ASSERT_TRUE(fx) << fx.error().fmt();
    const auto r = f.row(1);
    if (!k.at) {
      EXPECT_EQ(r.state, IncomingState::completed);
      EXPECT_TRUE(fx->verifications.empty());
      EXPECT_TRUE(sent_of(*fx).acks.empty());
    } else if (k.at == engine::CrashPoint::PromotionStart) {
      ASSERT_EQ(fx->verifications.size(), 1u);
      f.run_verifications(*fx);
    } else {
      EXPECT_EQ(r.state, IncomingState::paused);
      EXPECT_EQ(r.received_offset, acked);
      EXPECT_TRUE(r.received_offset % chunk == 0 || r.received_offset == k.size) << r.received_offset;
      if (r.part_path) {
        EXPECT_EQ(std::filesystem::file_size(*r.part_path), acked);
      }
      auto ids = rx::list_for_peer(f.rs, f.peer, {});
      ASSERT_EQ(ids->size(), 1u);
      const StreamKey s2{2, 1};
      auto again = f.offer(s2, ReceiverFixture::offer_of(1, content, chunk));
      EXPECT_EQ(sent_of(again).acks.at(0).second.offset, acked);
      f.t0 += std::chrono::seconds(11);
      f.send_all(s2, 1, content, chunk, acked);
    }
    EXPECT_EQ(f.row(1).state, IncomingState::completed) << point;
    EXPECT_EQ(read_file(*f.row(1).final_path), content) << point;
  }
}

}  // namespace
}  // namespace vantor::testing
