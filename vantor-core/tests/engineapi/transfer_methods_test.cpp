// Transfer methods through the dispatcher, over a real state.db: sending, paging with
// both limits, reading one, accepting and the shared control operation.
#include <fstream>

#include "engineapi/api_fixture.hpp"

namespace vantor::testing {
namespace {

using protocol::ErrorCode;

constexpr std::uint16_t SEND = 30, LIST = 31, ACCEPT = 32, CANCEL = 33, PAUSE = 34, RESUME = 35, GET = 36,
                        EXPORT = 37;

std::string pid(char c) { return peer_id_of(c); }

// Each test gets an engine with two usable peers and a revoked one. The helpers go through the API
// where they can, so the tests see what a client would see.
struct TransferApi : ApiFixture {
  TransferApi() {
    add_peer('a', 1);
    add_peer('b', 2);
    add_peer('r', 3, "revoked");
  }
  std::filesystem::path make_file(const std::string& name, std::size_t size) {
    auto p = dir.path() / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this line, before
    // a method opens it by path.
    std::ofstream(p) << std::string(size, 'x');
    return p;
  }
  // Transfer ids of a page, as their first byte, and its cursor.
  std::pair<std::vector<int>, std::optional<Bytes>> page(Map p) {
    // Only the first byte of each id is kept, so the rows of one test must differ in that byte.
    auto v = answer(LIST, std::move(p));
    std::vector<int> ids;
    for (const auto& rec : *field(v, 1)->if_array()) ids.push_back((*field(rec, 1)->if_bytes())[0]);
    std::optional<Bytes> cursor;
    // A missing key 2 means that no page follows. The bytes are copied because the reply they
    // belong to ends with this function.
    if (const auto* c = field(v, 2)) cursor = *c->if_bytes();
    return {ids, cursor};
  }
  // The result is the number sent to clients, not the word in the database: "queued" reads as 12,
  // "receiving" as 2 and "pending_accept" as 1. The parameter dir hides the fixture's directory of
  // the same name.
  std::uint64_t state_of(std::uint8_t id, char peer, std::uint64_t dir) {
    auto v = answer(GET, params(kv(1, id16(id)), kv(2, text(pid(peer))), kv(3, u(dir))));
    return *field(v, 7)->if_unsigned();
  }
};

// Apart from the fault in its name each case is a usable request, so the expected error belongs to
// that fault alone.
TEST(TransferSend, RefusalsBeforeAnyRowIsStored) {
  TransferApi f;
  auto file = f.make_file("a.txt", 10).string();
  struct Case {
    const char* name;
    Map p;
    api::ApiError want;
  };
  // The peer cases separate two answers: 'z' was never added and is not found, while 'r' is known
  // but revoked and gets PeerNotTrusted without a text.
  Case cases[] = {
      {"relative path", params(kv(1, text(pid('a'))), kv(2, text("a.txt"))),
       api::ApiError::invalid_params("path must be an absolute path")},
      // The system would open the file before the NUL; the name would come from after it.
      {"embedded NUL", params(kv(1, text(pid('a'))), kv(2, text(file + std::string(1, '\0') + "/evil.sh"))),
       api::ApiError::invalid_params("path must be an absolute path")},
      {"31-byte peer id", params(kv(1, text(std::string(31, 'a'))), kv(2, text(file))), SCHEMA},
      {"empty path", params(kv(1, text(pid('a'))), kv(2, text(""))), SCHEMA},
      {"unknown peer", params(kv(1, text(pid('z'))), kv(2, text(file))), NOT_FOUND},
      {"revoked peer", params(kv(1, text(pid('r'))), kv(2, text(file))),
       api::ApiError{ErrorCode::PeerNotTrusted, std::nullopt}},
      {"missing source", params(kv(1, text(pid('a'))), kv(2, text(file + ".gone"))),
       api::ApiError::invalid_params("not a readable regular file")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.refusal(SEND, std::move(c.p)), c.want);
  }
  // One engine took all the refused calls, so a row left by any of them would show here.
  EXPECT_EQ(f.sql_int("SELECT count(*) FROM outgoing_transfers"), 0);
}

TEST(TransferSend, StoresTheRowAndAnswersItsId) {
  TransferApi f;
  auto file = f.make_file("a.txt", 5000).string();
  // Key 9 means nothing to this method and must be skipped, not refused.
  auto v = f.answer(SEND, params(kv(1, text(pid('a'))), kv(2, text(file)), kv(9, text("ignored"))));
  const auto* id = field(v, 1);
  ASSERT_TRUE(id && id->if_bytes());
  ASSERT_EQ(id->if_bytes()->size(), 16u);
  EXPECT_EQ(f.sql_int("SELECT count(*) FROM outgoing_transfers WHERE peer_id = '" + pid('a') + "'"), 1);
  // The id just answered is used for the lookup, with 2 for outgoing. This proves that the
  // answered id is the stored one and that key 9 of the record holds the source path.
  auto got = f.answer(GET, params(kv(1, bytes(*id->if_bytes())), kv(2, text(pid('a'))), kv(3, u(2))));
  EXPECT_EQ(*field(got, 9)->if_text(), file);
}

TEST(TransferList, ParameterRefusals) {
  TransferApi f;
  const auto range = api::ApiError::invalid_params("limit must be 1..=500");
  const auto bad_cursor = api::ApiError::invalid_params("invalid cursor");
  struct Case {
    const char* name;
    Map p;
    api::ApiError want;
  };
  // There are two layers of checks. The schema refuses wrong types, a limit beyond 32 bits and a
  // cursor of 0 or 65 bytes. What passes is then judged by meaning: 501 gets the range text, and
  // 24 or 26 bytes the cursor text. In the last case both values are wrong and the limit is
  // reported.
  Case cases[] = {
      {"limit 0", params(kv(10, u(0))), range},
      {"limit 501", params(kv(10, u(501))), range},
      {"limit 2^32", params(kv(10, u(1ull << 32))), SCHEMA},
      {"limit as text", params(kv(10, text("5"))), SCHEMA},
      {"24-byte cursor", params(kv(11, bytes(Bytes(24, 0)))), bad_cursor},
      {"26-byte cursor", params(kv(11, bytes(Bytes(26, 0)))), bad_cursor},
      {"65-byte cursor", params(kv(11, bytes(Bytes(65, 0)))), SCHEMA},
      {"empty cursor", params(kv(11, bytes({}))), SCHEMA},
      {"direction 3", params(kv(1, u(3))), SCHEMA},
      {"direction as text", params(kv(1, text("1"))), SCHEMA},
      {"include finished as number", params(kv(3, u(1))), SCHEMA},
      {"limit checked before the cursor", params(kv(10, u(0)), kv(11, bytes(Bytes(3, 0)))), range},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.refusal(LIST, std::move(c.p)), c.want);
  }
}

// The rows go in out of order, so the result depends on the sort and not on insertion. Finished
// transfers are left out unless key 3 is true.
TEST(TransferList, PagesInListingOrderAcrossBothDirections) {
  TransferApi f;
  // Recent times: the stale-offer sweep would cancel the pending offer and move it.
  const std::int64_t t = ApiFixture::now_ms();
  // Equal times: incoming before outgoing, then the smaller id.
  f.add_outgoing('a', 0x21, "queued", t + 500);
  f.add_incoming('a', 0x12, "receiving", t + 500);
  f.add_incoming('b', 0x11, "pending_accept", t + 500);
  f.add_outgoing('b', 0x22, "sending", t + 100);
  f.add_incoming('a', 0x13, "paused", t + 900);
  f.add_outgoing('a', 0x23, "offered", -7);  // a negative time sorts as 0
  // The two finished rows share a time as well, so they test the tie rule again once they are
  // included.
  f.add_incoming('a', 0x14, "completed", t + 50);
  f.add_outgoing('a', 0x24, "failed", t + 50);

  // Six rows are unfinished. The limit of 4 cuts between 0x12 and 0x21, which have the same time,
  // so the cursor has to carry more than the time.
  auto [first, cursor] = f.page(params(kv(10, u(4))));
  EXPECT_EQ(first, (std::vector<int>{0x23, 0x22, 0x11, 0x12}));
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->size(), 25u);
  // The second page goes on inside that tie: 0x21 is next because outgoing follows incoming, then
  // 0x13 at t + 900. A cursor of time alone would skip 0x21 or repeat 0x11 and 0x12.
  auto [second, end] = f.page(params(kv(10, u(4)), kv(11, bytes(*cursor))));
  EXPECT_EQ(second, (std::vector<int>{0x21, 0x13}));
  EXPECT_FALSE(end);

  auto [all, none] = f.page(params(kv(3, Value::from_bool(true))));
  EXPECT_EQ(all, (std::vector<int>{0x23, 0x14, 0x24, 0x22, 0x11, 0x12, 0x21, 0x13}));
  EXPECT_FALSE(none);
  // Both filters apply together with the default one: 0x14 is also incoming from 'a' but
  // completed, so it is missing.
  auto [incoming_a, n1] = f.page(params(kv(1, u(1)), kv(2, text(pid('a')))));
  EXPECT_EQ(incoming_a, (std::vector<int>{0x12, 0x13}));
  auto [outgoing, n2] = f.page(params(kv(1, u(2))));
  EXPECT_EQ(outgoing, (std::vector<int>{0x23, 0x22, 0x21}));

  // A cursor need not match a row, and its direction byte may be 0. The time is read as unsigned
  // with the top byte first; taken as signed it would be negative and the listing would start
  // again from the beginning.
  Bytes far(25, 0);
  far[0] = 0x80;  // 2^63: after every row
  auto [past, n3] = f.page(params(kv(11, bytes(far))));
  EXPECT_TRUE(past.empty());
  EXPECT_FALSE(n3);
}

// No limit is sent, so only the byte cap can split these four rows. The pages must still join up
// without a gap or a repeat.
TEST(TransferList, AByteCappedPageKeepsItsFirstRecord) {
  TransferApi f;
  const std::string huge(300'000, 'h');
  f.add_incoming('a', 0x11, "receiving", 10, huge);
  f.add_incoming('a', 0x12, "receiving", 20, huge);
  f.add_incoming('a', 0x13, "receiving", 30, std::string(600'000, 'g'));
  f.add_incoming('a', 0x14, "receiving", 40);
  std::vector<int> seen;
  std::vector<std::size_t> sizes;
  std::optional<Bytes> cursor;
  // The bound makes a cursor that never runs out fail the test instead of hanging it.
  for (int i = 0; i < 10; ++i) {
    Map p;
    if (cursor) p = params(kv(11, bytes(*cursor)));
    auto [ids, next] = f.page(std::move(p));
    seen.insert(seen.end(), ids.begin(), ids.end());
    sizes.push_back(ids.size());
    cursor = next;
    if (!cursor) break;
  }
  // The small last record gets a page of its own too, because the 600 KB one before it has already
  // used up the cap.
  EXPECT_EQ(seen, (std::vector<int>{0x11, 0x12, 0x13, 0x14}));
  // Two 300 KB names exceed 512 KiB together; the 600 KB record still forms a page.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 1, 1, 1}));
}

// A lookup needs id, peer and direction to match together. A wrong peer or direction answers
// NOT_FOUND, the same as an unknown id, so the reply does not reveal that the id exists elsewhere.
TEST(TransferGet, AnOutgoingTransferAnswersOnlyToItsPeerAndDirection) {
  TransferApi f;
  f.add_outgoing('a', 0x31, "queued", 10);
  f.add_incoming('b', 0x32, "receiving", 10);
  EXPECT_EQ(f.refusal(GET, params(kv(1, id16(0x31)), kv(2, text(pid('b'))), kv(3, u(2)))), NOT_FOUND);
  EXPECT_EQ(f.refusal(GET, params(kv(1, id16(0x31)), kv(2, text(pid('a'))), kv(3, u(1)))), NOT_FOUND);
  EXPECT_EQ(f.refusal(GET, params(kv(1, bytes(Bytes(15, 1))), kv(2, text(pid('a'))), kv(3, u(2)))), SCHEMA);
  EXPECT_EQ(f.state_of(0x31, 'a', 2), 12u);
  EXPECT_EQ(f.state_of(0x32, 'b', 1), 2u);
}

// The order is the form of the path, the lookup, the state, and last the directory on disk. The
// table has a case for each step, and the offer must survive all of them.
TEST(TransferAccept, ChecksInOrderThenAcceptsAPendingOffer) {
  TransferApi f;
  f.add_incoming('a', 0x41, "pending_accept", f.now_ms());
  f.add_incoming('a', 0x42, "receiving", 10);
  auto file = f.make_file("plain", 1).string();
  auto ref = [&](std::uint8_t id) { return params(kv(1, id16(id)), kv(2, text(pid('a')))); };
  auto with_dest = [&](std::uint8_t id, std::string d) {
    return params(kv(1, id16(id)), kv(2, text(pid('a'))), kv(3, text(std::move(d))));
  };
  struct Case {
    const char* name;
    Map p;
    api::ApiError want;
  };
  // The first case is wrong twice, with a relative path and an unknown id, and the path error
  // wins. The last two use the pending offer, because any other would be refused before the
  // directory is looked at.
  Case cases[] = {
      {"relative destination, before the lookup", with_dest(0x77, "down"),
       api::ApiError::invalid_params("destination directory must be an absolute path")},
      {"destination with a NUL", with_dest(0x41, f.dir.path().string() + std::string(1, '\0') + "x"),
       api::ApiError::invalid_params("destination directory must be an absolute path")},
      {"no such transfer", ref(0x77), NOT_FOUND},
      {"already receiving", ref(0x42),
       api::ApiError::make(ErrorCode::ProtocolViolation, "the transfer is not waiting to be accepted")},
      {"destination is a file", with_dest(0x41, file), api::ApiError::invalid_params("destination is not a directory")},
      {"destination missing", with_dest(0x41, file + "/nope"),
       api::ApiError::invalid_params("destination is not a directory")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.refusal(ACCEPT, std::move(c.p)), c.want);
  }
  // State 1 is still "pending_accept": a refused accept leaves the offer open for another try.
  EXPECT_EQ(f.state_of(0x41, 'a', 1), 1u);
  EXPECT_TRUE(f.call(ACCEPT, with_dest(0x41, f.dir.path().string())));
  // The test asks only that the offer has left state 1, not which state follows.
  EXPECT_NE(f.state_of(0x41, 'a', 1), 1u);
  // The directory is stored exactly as it was sent.
  EXPECT_EQ(f.sql_text("SELECT destination_dir FROM incoming_transfers WHERE transfer_id = x'" +
                       ApiFixture::hex16(0x41) + "'"),
            f.dir.path().string());
  // A second accept finds the offer taken.
  EXPECT_EQ(f.refusal(ACCEPT, ref(0x41)).code, ErrorCode::ProtocolViolation);
}

TEST(TransferControl, RoutesByDirectionAndMapsRefusals) {
  TransferApi f;
  f.add_incoming('a', 0x51, "pending_accept", f.now_ms());
  f.add_outgoing('a', 0x52, "completed", 10);
  f.add_outgoing('a', 0x53, "queued", 10);
  auto ref = [&](std::uint8_t id, std::uint64_t dir) {
    return params(kv(1, id16(id)), kv(2, text(pid('a'))), kv(3, u(dir)));
  };
  // Refusals by state share one text with the reason at its end, here for a completed transfer and
  // below for one that is not paused.
  EXPECT_EQ(f.refusal(PAUSE, ref(0x52, 2)), api::ApiError::invalid_params("not allowed in state already finished"));
  EXPECT_EQ(f.refusal(CANCEL, ref(0x51, 2)), NOT_FOUND);  // exists only as incoming
  EXPECT_EQ(f.refusal(RESUME, ref(0x53, 2)), api::ApiError::invalid_params("not allowed in state not paused by the sender"));

  // Key 4 is read only from minor 1 on; then a desktop engine refuses it.
  auto with_source = [&] {
    auto p = ref(0x53, 2);
    protocol::api::put(p, 4, text("web:x"));
    return p;
  };
  // A queued transfer can be paused before anything is sent. Key 13 of the record then reports the
  // pause.
  EXPECT_TRUE(f.call(PAUSE, ref(0x53, 2)));
  auto paused = f.answer(GET, ref(0x53, 2));
  EXPECT_EQ(*field(paused, 13)->if_bool(), true);
  EXPECT_TRUE(f.call(RESUME, with_source()));  // minor unset: key 4 ignored
  f.hello(1);
  // The transfer has already been resumed, so "not paused by the sender" would apply as well.
  // Getting the browser text shows that key 4 is checked before the state.
  EXPECT_EQ(f.refusal(RESUME, with_source()),
            api::ApiError::invalid_params("a file for a transfer exists only in the browser engine"));

  // Control also works on an offer that was never accepted. Cancelling moves it to state 6, which
  // counts as finished, so the second cancel is refused.
  EXPECT_TRUE(f.call(CANCEL, ref(0x51, 1)));
  EXPECT_EQ(f.state_of(0x51, 'a', 1), 6u);
  EXPECT_EQ(f.refusal(CANCEL, ref(0x51, 1)), api::ApiError::invalid_params("not allowed in state already finished"));
}

TEST(TransferExport, NotOfferedByThisEngine) {
  TransferApi f;
  EXPECT_EQ(f.refusal(EXPORT, params(kv(1, id16(1)))), UNKNOWN_METHOD);  // gated below minor 1
  // Minor 5 opens the gate, which asks for 1, so this second refusal comes from behind it. The
  // client sees the same error in both cases.
  f.hello(5);
  EXPECT_EQ(f.refusal(EXPORT, params(kv(1, id16(1)), kv(2, text(pid('a'))), kv(3, u(1)))), UNKNOWN_METHOD);
}

}  // namespace
}  // namespace vantor::testing
