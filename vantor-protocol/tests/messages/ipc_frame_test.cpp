/*
 * Checks how IPC frames turn into CBOR payloads and back. encode_frame yields a 4-byte length
 * followed by the payload, whereas decode_frame takes the payload alone, so tests that chain the
 * two skip the first four bytes. Tables drive most cases: fixed encodings, malformed payloads with
 * the exact error expected, and payloads sized around the limits. The flood test also runs the
 * decoder under a HeapGauge to bound the memory it takes before refusing.
 */
#include "protocol/ipc_frame.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "build_value.hpp"
#include "freed_memory.hpp"

namespace vantor::protocol::ipc {
namespace {

using namespace vantor::protocol::test;
using K = DecodeError::Kind;

// Moves the entries out of a value that must be a map, since the result of if_map is dereferenced
// unchecked.
cbor::Map params_of(Value v) { return std::move(*v.if_map()); }

// The frame is built when its row runs, and payload_hex leaves out the length prefix.
struct Encoding {
  const char* name;
  std::function<Frame()> make;
  const char* payload_hex;
};

// Optional parts that are absent leave their key out: request 7 for method 3 with empty params has
// three entries, not four. An event differs, writing its empty payload as an empty map. A null
// result is still a result and adds an entry that a missing one does not. The last row lists its
// keys as 2, 1 and expects them encoded as 1, 2.
const Encoding encodings[] = {
    {"request without params", [] { return Frame(RequestFrame{7, 3, {}}); }, "a3000101070203"},
    {"request with params", [] { return Frame(RequestFrame{7, 3, params_of(M(KV{1, Bool(true)}))}); },
     "a4000101070203" "03a101f5"},
    {"response without result", [] { return Frame(ResponseFrame{1, std::nullopt}); }, "a200020101"},
    {"response with null result", [] { return Frame(ResponseFrame{1, Null()}); }, "a30002010102f6"},
    {"error with message", [] { return Frame(ErrorFrame{2, 0x8004, "bad"}); }, "a40003010202198004" "0363626164"},
    {"error without message", [] { return Frame(ErrorFrame{0xffffffff, 5, std::nullopt}); },
     "a30003011affffffff0205"},
    {"event with empty payload", [] { return Frame(EventFrame{10, {}}); }, "a30004010a02a0"},
    {"event with payload", [] { return Frame(EventFrame{65535, params_of(M(KV{2, U(1)}, KV{1, T("x")}))}); },
     "a300040119ffff02a2016178" "0201"},
};

TEST(IpcFrame, EncodesCanonicalPayloadBehindItsLength) {
  for (const auto& c : encodings) {
    SCOPED_TRACE(c.name);
    Frame f = c.make();
    Bytes payload = hex(c.payload_hex);
    EXPECT_EQ(frame_to_value(f), payload);

    auto framed = encode_frame(f);
    ASSERT_TRUE(framed);
    ASSERT_EQ(framed->size(), 4 + payload.size());
    // Every payload in the table is shorter than 256 bytes, so its size fits in the last prefix
    // byte and the other three are zero.
    EXPECT_EQ(Bytes(framed->begin(), framed->begin() + 4), (Bytes{0, 0, 0, static_cast<std::uint8_t>(payload.size())}));
    EXPECT_EQ(Bytes(framed->begin() + 4, framed->end()), payload);

    // Decoding the payload and encoding it again gives the same bytes.
    auto back = decode_frame(payload);
    ASSERT_TRUE(back) << back.error();
    // The same index means the same kind of frame came back, which equal bytes alone would not
    // state.
    EXPECT_EQ(back->index(), f.index());
    EXPECT_EQ(frame_to_value(*back), payload);
  }
}

TEST(IpcFrame, DecodesEachTypeIntoItsFields) {
  auto req = decode_frame(enc(M(KV{0, U(1)}, KV{1, U(9)}, KV{2, U(42)}, KV{3, M(KV{1, T("p")})})));
  ASSERT_TRUE(req);
  const auto& r = std::get<RequestFrame>(*req);
  EXPECT_EQ(r.id, 9u);
  EXPECT_EQ(r.method, 42u);
  ASSERT_EQ(r.params.size(), 1u);
  EXPECT_EQ(r.params[0].value, T("p"));

  // No params key and an empty params map read alike.
  for (auto& v : {M(KV{0, U(1)}, KV{1, U(1)}, KV{2, U(1)}), M(KV{0, U(1)}, KV{1, U(1)}, KV{2, U(1)}, KV{3, M()})}) {
    auto f = decode_frame(enc(v));
    ASSERT_TRUE(f);
    EXPECT_TRUE(std::get<RequestFrame>(*f).params.empty());
  }

  // A missing result and an explicit null must stay distinct after decoding: the first gives an
  // empty optional, the second an optional holding a null value.
  auto none = decode_frame(hex("a200020101"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(std::get<ResponseFrame>(*none).result.has_value());
  auto null = decode_frame(hex("a30002010102f6"));
  ASSERT_TRUE(null);
  ASSERT_TRUE(std::get<ResponseFrame>(*null).result.has_value());
  EXPECT_TRUE(std::get<ResponseFrame>(*null).result->is_null());

  // 512 bytes is the longest message the decoder accepts; the table of malformed payloads holds
  // the 513-byte counterpart.
  auto err = decode_frame(enc(M(KV{0, U(3)}, KV{1, U(4)}, KV{2, U(0x8005)}, KV{3, Tn(512)})));
  ASSERT_TRUE(err);
  EXPECT_EQ(std::get<ErrorFrame>(*err).code, 0x8005u);
  EXPECT_EQ(std::get<ErrorFrame>(*err).message->size(), 512u);

  // Key 9 has no meaning in an event, and the decoder must pass over it instead of failing, so a
  // sender may add keys.
  auto ev = decode_frame(enc(M(KV{0, U(4)}, KV{1, U(11)}, KV{2, M(KV{1, U(2)}, KV{2, Bool(true)})}, KV{9, T("later")})));
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<EventFrame>(*ev).kind, 11u);
  EXPECT_EQ(std::get<EventFrame>(*ev).payload.size(), 2u);
}

// The encoder shortens a long message where the decoder would refuse it, so an error with too much
// text still reaches the other side.
TEST(IpcFrame, LongErrorTextIsCutOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string message;
    std::string kept;
  };
  const std::string a510(510, 'a');
  // The limit is 512 bytes, and a510 leaves two of them free. With one more letter the text has
  // 511 bytes, so a two-byte letter would end at 513 and is dropped whole, keeping 511. A
  // three-byte sign after 510 would also end at 513, keeping 510. After 508 letters a four-byte
  // sign ends exactly at 512 and stays, while the mark behind it goes.
  const Case cases[] = {
      {"512 bytes stay", std::string(512, 'a'), std::string(512, 'a')},
      {"600 bytes of ASCII", std::string(600, 'b'), std::string(512, 'b')},
      {"two-byte letter across the limit", a510 + "a\u00e9xyz", a510 + "a"},
      {"three-byte sign across the limit", a510 + "\u20ac!", a510},
      {"four-byte sign ending at the limit", a510.substr(2) + "\U0001F600" + "!", a510.substr(2) + "\U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame f = ErrorFrame{3, 0x8004, c.message};
    auto framed = encode_frame(f);
    ASSERT_TRUE(framed);
    auto back = decode_frame(ByteView(framed->data() + 4, framed->size() - 4));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(std::get<ErrorFrame>(*back).message, c.kept);
    // frame_to_value must make the same cut as encode_frame, or the two would disagree about the
    // payload of one frame.
    EXPECT_EQ(frame_to_value(f), Bytes(framed->begin() + 4, framed->end()));
  }
}

// The number given to most of the error factories is the key at fault, so a row checks where
// decoding failed as well as why.
struct Bad {
  const char* name;
  std::function<Bytes()> payload;
  DecodeError want;
};

// Builds a response whose result is depth arrays, one inside the other, with the innermost empty.
// The surrounding map adds a level: depth 8 makes nine levels and depth 7 makes eight.
Bytes nested_arrays(int depth) {
  Value v = A();
  for (int i = 1; i < depth; ++i) v = A(std::move(v));
  return enc(M(KV{0, U(2)}, KV{1, U(1)}, KV{2, std::move(v)}));
}

// Field errors are expected in key order. A request with nothing but its type lacks keys 1 and 2
// and must report 1, and a type of the wrong kind is reported before the missing id. The
// upper-bound rows sit one past the largest accepted value: 65536 for methods and event kinds,
// 2^32 for ids and error codes.
const Bad bad[] = {
    {"empty input", [] { return Bytes{}; }, DecodeError::from_cbor(cbor::CborError::Truncated)},
    {"two items", [] { return hex("a0a0"); }, DecodeError::from_cbor(cbor::CborError::TrailingBytes)},
    {"top-level array", [] { return hex("80"); }, DecodeError::not_a_map()},
    {"nine levels deep", [] { return nested_arrays(8); }, DecodeError::from_cbor(cbor::CborError::TooDeep)},
    {"empty map", [] { return enc(M()); }, DecodeError::missing_field(0)},
    {"type 0", [] { return enc(M(KV{0, U(0)}, KV{1, U(1)})); }, DecodeError::out_of_range(0)},
    {"type 5", [] { return enc(M(KV{0, U(5)}, KV{1, U(1)})); }, DecodeError::out_of_range(0)},
    {"type as text", [] { return enc(M(KV{0, T("1")})); }, DecodeError::wrong_type(0)},
    {"type alone", [] { return enc(M(KV{0, U(1)})); }, DecodeError::missing_field(1)},
    {"id as text", [] { return enc(M(KV{0, U(2)}, KV{1, T("1")})); }, DecodeError::wrong_type(1)},
    {"request id 2^32", [] { return enc(M(KV{0, U(1)}, KV{1, U(1ull << 32)}, KV{2, U(1)})); }, DecodeError::out_of_range(1)},
    {"error id 2^32", [] { return enc(M(KV{0, U(3)}, KV{1, U(1ull << 32)}, KV{2, U(1)})); }, DecodeError::out_of_range(1)},
    {"event kind 65536", [] { return enc(M(KV{0, U(4)}, KV{1, U(65536)}, KV{2, M()})); }, DecodeError::out_of_range(1)},
    {"request without method", [] { return enc(M(KV{0, U(1)}, KV{1, U(1)})); }, DecodeError::missing_field(2)},
    {"method as text", [] { return enc(M(KV{0, U(1)}, KV{1, U(1)}, KV{2, T("x")})); }, DecodeError::wrong_type(2)},
    {"method 65536", [] { return enc(M(KV{0, U(1)}, KV{1, U(1)}, KV{2, U(65536)})); }, DecodeError::out_of_range(2)},
    {"params an array", [] { return enc(M(KV{0, U(1)}, KV{1, U(1)}, KV{2, U(1)}, KV{3, A()})); }, DecodeError::wrong_type(3)},
    {"error without code", [] { return enc(M(KV{0, U(3)}, KV{1, U(1)})); }, DecodeError::missing_field(2)},
    {"error code as bool", [] { return enc(M(KV{0, U(3)}, KV{1, U(1)}, KV{2, Bool(false)})); }, DecodeError::wrong_type(2)},
    {"error code 2^32", [] { return enc(M(KV{0, U(3)}, KV{1, U(1)}, KV{2, U(1ull << 32)})); }, DecodeError::out_of_range(2)},
    {"error message as bytes", [] { return enc(M(KV{0, U(3)}, KV{1, U(1)}, KV{2, U(1)}, KV{3, Bn(3)})); }, DecodeError::wrong_type(3)},
    {"error message of 513 bytes", [] { return enc(M(KV{0, U(3)}, KV{1, U(1)}, KV{2, U(1)}, KV{3, Tn(513)})); }, DecodeError::length(3)},
    {"event without payload", [] { return enc(M(KV{0, U(4)}, KV{1, U(1)})); }, DecodeError::missing_field(2)},
    {"event payload an array", [] { return enc(M(KV{0, U(4)}, KV{1, U(1)}, KV{2, A()})); }, DecodeError::wrong_type(2)},
};

TEST(IpcFrame, RefusesMalformedPayloads) {
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    Bytes in = c.payload();
    auto got = decode_frame(in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want) << got.error();
  }
  // Eight levels (the map and seven arrays) are still within the limit.
  EXPECT_TRUE(decode_frame(nested_arrays(7)));
}

// A Request {0: 1, 1: 1, 2: 1, 3: {1: [[item x 1024] x outer]}}: within the depth
// and per-container bounds, nearly all of it tiny items.
Bytes flood_request(std::size_t outer, const Bytes& item) {
  // The bytes are written directly, with no Value tree built first. Major type 4 is a CBOR array.
  // With one-byte items a row takes 3 + 1024 bytes, so 1020 rows plus 13 bytes of heads and fields
  // make 1,047,553, just under the frame limit; one row more would exceed it.
  Bytes out = hex("a4" "0001" "0101" "0201" "03a101");
  cbor::write_head(out, 4, outer);
  for (std::size_t i = 0; i < outer; ++i) {
    cbor::write_head(out, 4, 1024);
    for (int j = 0; j < 1024; ++j) out.insert(out.end(), item.begin(), item.end());
  }
  return out;
}

// A frame of tiny items must not become a tree forty times its size: the totals stop
// the decode, and what it held meanwhile stays below the tree limit.
TEST(IpcFrame, AFloodOfTinyItemsIsRefusedInBoundedMemory) {
  struct Case {
    const char* name;
    std::size_t outer;
    Bytes item;
    cbor::CborError want;
  };
  // The numbers run into the item count, while fewer but bulkier items reach the tree size first:
  // 60 rows hold 61,440 byte strings.
  const Case cases[] = {
      {"a million one-byte numbers", 1020, hex("00"), cbor::CborError::TooManyItems},
      {"byte strings of 16", 60, enc(Bn(16)), cbor::CborError::TreeTooLarge},
      {"texts of 20", 48, enc(Tn(20)), cbor::CborError::TreeTooLarge},
  };
  constexpr std::size_t SLACK = 64 * 1024;  // allocator rounding, the error's own state
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = flood_request(c.outer, c.item);
    // The payload must fit in a frame, so that the refusal comes from the decoder's totals and not
    // from sheer length.
    ASSERT_LE(payload.size(), IPC_MAX_FRAME);
    std::size_t peak = 0, blocks = 0;
    bool refused = false;
    {
      // The gauge starts after the payload is built, so the input does not count towards the peak.
      HeapGauge gauge;
      auto got = decode_frame(payload);
      // Both readings are taken before the error is compared, since a failing check may allocate
      // for its message.
      peak = gauge.peak_bytes();
      blocks = gauge.blocks_taken();
      refused = !got;
      if (!got) EXPECT_EQ(got.error(), DecodeError::from_cbor(c.want)) << got.error();
    }
    EXPECT_TRUE(refused);
    EXPECT_LE(peak, cbor::IPC_FRAME_LIMITS.max_tree_bytes + SLACK);
    // Bounding the number of blocks as well catches a decoder that makes a great many tiny
    // allocations while its total bytes stay low.
    EXPECT_LE(blocks, cbor::IPC_FRAME_LIMITS.max_items);
  }
}

// The largest frames an engine really sends still fit the totals.
TEST(IpcFrame, HonestLargeFramesStayWithinTheTotals) {
  struct Case {
    const char* name;
    std::function<Value()> result;
  };
  // The two cases strain different totals: one is a single huge text, with 64 bytes left for
  // framing, and the other is a great many small items.
  const Case cases[] = {
      {"clipboard text of nearly 1 MiB", [] { return M(KV{1, Tn(IPC_MAX_FRAME - 64)}); }},
      {"1024 records of 19 fields", [] {
         // A row encodes to 183 bytes: 1 for the map head, 96 for sixteen numbers with their keys,
         // 35 and 43 for the texts, and 8 for the nested map. The 1024 rows come to about 187 kB,
         // far below the frame limit, so here the item and tree totals matter.
         cbor::Array rows;
         for (int i = 0; i < 1024; ++i) {
           cbor::Map row;
           for (std::uint64_t k = 1; k <= 16; ++k) row.push_back({k, U(1'700'000'000 + k)});
           row.push_back({17, Tn(32, 'p')});
           row.push_back({18, Tn(40, 'n')});
           row.push_back({19, M(KV{1, U(1)}, KV{2, Bool(true)}, KV{3, Null()})});
           rows.push_back(Value::from_map(std::move(row)));
         }
         return M(KV{1, Value::from_array(std::move(rows))}, KV{2, Bn(16)});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto framed = encode_frame(ResponseFrame{1, c.result()});
    ASSERT_TRUE(framed);
    auto back = decode_frame(ByteView(framed->data() + 4, framed->size() - 4));
    ASSERT_TRUE(back) << back.error();
  }
}

// A Response whose result is a byte string of n bytes: 11 bytes of framing around it
// once n needs a 4-byte length.
Frame response_of_payload(std::size_t payload_len) {
  // The 11 bytes are the map head (1), type (2), id (2), result key (1) and byte string head (5).
  // The sum holds when the string has at least 65,536 bytes, since a shorter one gets a smaller
  // head; a payload_len below 11 would wrap around.
  return ResponseFrame{1, Bn(payload_len - 11, 0)};
}

// The limit applies to the payload without its prefix: 1,048,576 bytes pass and make a buffer of
// 1,048,580. One byte more is refused, and the error reports the payload length, again without the
// prefix.
TEST(IpcFrame, CapsThePayloadAtOneMebibyte) {
  auto max = encode_frame(response_of_payload(IPC_MAX_FRAME));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size(), 1'048'580u);
  EXPECT_EQ(Bytes(max->begin(), max->begin() + 4), (Bytes{0x00, 0x10, 0x00, 0x00}));

  auto over = encode_frame(response_of_payload(IPC_MAX_FRAME + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().payload_len, IPC_MAX_FRAME + 1);
}

TEST(IpcFrame, PrefixIsBigEndian) {
  // A string of 291 bytes has a 3-byte head, so the framing is 9 bytes and the payload 300, which
  // is 0x012c. Its two low bytes differ, so a swapped order would show.
  auto framed = encode_frame(ResponseFrame{1, Bn(300 - 9, 0)});  // 2-byte length head
  ASSERT_TRUE(framed);
  EXPECT_EQ(Bytes(framed->begin(), framed->begin() + 4), (Bytes{0x00, 0x00, 0x01, 0x2c}));
  EXPECT_EQ(framed->size(), 304u);
}

// The frame is not const, so an encoder that moved the params out would compile; reading them
// after both calls shows that they are still there.
TEST(IpcFrame, EncodingLeavesTheFrameWithTheCaller) {
  Frame f = RequestFrame{1, 2, params_of(M(KV{1, Bn(16)}))};
  ASSERT_TRUE(encode_frame(f));
  EXPECT_FALSE(frame_to_value(f).empty());
  const auto& r = std::get<RequestFrame>(f);
  ASSERT_EQ(r.params.size(), 1u);
  EXPECT_EQ(r.params[0].value, Bn(16));
}

}  // namespace
}  // namespace vantor::protocol::ipc
