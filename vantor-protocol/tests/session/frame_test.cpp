/*
 * Checks session frames: a 10-byte header with type, flags, stream and payload length, followed by
 * one CBOR map. The first tests cover the header checks, payload errors, pinned bytes and the
 * round trip through encode_message and decode_frame. The later ones feed a RecvBuffer with
 * reserve_frame and empty it with take_from_buffer, which gives an error, nothing yet, or one
 * frame. They also follow what the buffer reserves, which limit applies and which received bytes
 * may remain in memory. Where the code has a direct path for TransferData, its result is compared
 * with that of the general one.
 */
#include <gtest/gtest.h>

#include "protocol/session_frame.hpp"
#include "protocol/session_rules.hpp"
#include "support.hpp"

using namespace vantor;
using namespace vantor::protocol;
using namespace vantor::protocol::session;
using namespace vantor::protocol::session::test;
using E = DecodeError;

namespace {

// Both numbers are written high byte first, so stream 0x01020304 gives 01 02 03 04. Nothing is
// checked here, which lets the tests make headers that must be refused.
Bytes header(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::uint32_t len) {
  return Bytes{type,
               flags,
               std::uint8_t(stream >> 24), std::uint8_t(stream >> 16), std::uint8_t(stream >> 8), std::uint8_t(stream),
               std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8), std::uint8_t(len)};
}

// The length is taken from the payload, so these frames are complete and their faults lie in the
// type, the flags or the payload itself.
Bytes frame_of(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const Bytes& payload) {
  Bytes out = header(type, flags, stream, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A failed encoding is recorded and gives empty bytes. EXPECT is used because the ASSERT macros
// return without a value, which a function with a result cannot do.
Bytes encoded(const Message& m, std::uint32_t stream = 0, bool end = false) {
  auto f = encode_message(m, stream, end);
  EXPECT_TRUE(f);
  return f ? *f : Bytes{};
}

// n must not be larger than the size of b, as the end iterator is not checked.
Bytes prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }

// A read that did not fail is recorded as a test failure and gives a default FrameError, so the
// caller's comparison can still run without touching an error that is not there.
FrameError frame_error(const FrameRead& r) {
  EXPECT_FALSE(r);
  return r ? FrameError{} : r.error();
}

struct HeaderCase {
  const char* name;
  Bytes bytes;
  std::uint64_t limit;
  std::optional<FrameError> want;  // none: accepted
};

TEST(SessionFrames, HeaderChecksFlagsThenLengthThenType) {
  // Several cases break more than one rule to fix the order of the checks. Type 6 with flags 2 and
  // a length of 0xffffffff is reported as bad flags; type 66 with length 100 against a limit of 99
  // is too large. A length equal to the limit passes, as 65536 against 65536 shows.
  const HeaderCase cases[] = {
      {"ping", header(4, 0, 0, 3), 65536, std::nullopt},
      {"end flag on a data stream", header(34, 1, 0xfffffffe, 65536), 65536, std::nullopt},
      {"flags 2", header(4, 2, 0, 3), 65536, FrameError::bad_flags()},
      {"flags 2 with an unknown type and a huge length", header(6, 2, 0, 0xffffffff), 99, FrameError::bad_flags()},
      {"flags 255", header(1, 255, 0, 0), 65536, FrameError::bad_flags()},
      {"length over the limit", header(4, 0, 0, 100), 99, FrameError::too_large(100, 99)},
      {"too large beats an unknown type", header(66, 0, 0, 100), 99, FrameError::too_large(100, 99)},
      {"type 6", header(6, 0, 0, 3), 65536, FrameError::from_decode(E::unknown_message_type(6))},
      {"type 35", header(35, 0, 0, 3), 65536, FrameError::from_decode(E::unknown_message_type(35))},
      {"type 66", header(66, 0, 0, 3), 65536, FrameError::from_decode(E::unknown_message_type(66))},
      {"type 0", header(0, 0, 0, 3), 65536, FrameError::from_decode(E::unknown_message_type(0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The span has a fixed extent, so the bytes must hold at least HEADER_LEN; header gives
    // exactly that many.
    auto h = read_header(std::span<const std::uint8_t, HEADER_LEN>(c.bytes.data(), HEADER_LEN), c.limit);
    if (!c.want) {
      ASSERT_TRUE(h) << h.error();
      EXPECT_EQ(h->type, c.bytes[0]);
      EXPECT_EQ(h->end_of_stream(), c.bytes[1] == 1);
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error(), *c.want) << h.error();
    }
  }
  // Four different bytes in each number make a wrong byte order visible. The temporary from header
  // lives until the end of this full expression, long enough for the call that reads it.
  auto h = read_header(std::span<const std::uint8_t, HEADER_LEN>(header(34, 1, 0x01020304, 0x0a0b0c0d).data(), HEADER_LEN),
                       0xffffffff);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->stream_id, 0x01020304u);
  EXPECT_EQ(h->payload_length, 0x0a0b0c0du);
}

TEST(SessionFrames, IncompleteUntilTheWholeFrameIsThere) {
  // The CBOR part has 6 bytes before the data (a2 01 00 02 58 5e) and 94 bytes of data, 100 in
  // all. The header brings the frame to 110.
  Bytes full = frame_of(MSG_TRANSFER_DATA, 0, 1, cbor::to_bytes(M(KV{1, U(0)}, KV{2, Bn(94)})));
  ASSERT_EQ(full.size(), 110u);
  // The cuts lie around the edges: 9 is one byte short of a header, 10 is a header without
  // payload, and 109 lacks the last byte.
  for (std::size_t n : {0, 1, 9, 10, 60, 109}) {
    SCOPED_TRACE(n);
    auto r = decode_frame(ByteView(full).first(n), 65536);
    // An incomplete frame is not an error: the result succeeds but holds no frame, which tells the
    // caller to wait for more bytes.
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
  }
  auto whole = decode_frame(full, 65536);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->consumed, 110u);

  // The limit is judged on the header alone, before the payload arrives.
  Bytes head_only = header(MSG_TRANSFER_DATA, 0, 1, 100);
  EXPECT_EQ(frame_error(decode_frame(head_only, 99)), FrameError::too_large(100, 99));
  EXPECT_EQ(frame_error(decode_frame(ByteView(full).first(60), 99)), FrameError::too_large(100, 99));
}

TEST(SessionFrames, PayloadErrors) {
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes payload;
    E want;
  };
  // A few payloads read byte by byte: a1 01 05 is a whole Ping, so the 00 behind it is left over.
  // In a1 01 1a 00 00 the head 1a promises four bytes and two are there. The deep one opens two
  // maps and then three arrays, five levels. f9 3c 00 is a half-precision float, refused even
  // though its value is the whole number 1.
  const Case cases[] = {
      {"item ends a byte early", MSG_PING, hex("a1010500"), E::from_cbor(cbor::CborError::TrailingBytes)},
      {"item cut short", MSG_PING, hex("a1011a0000"), E::from_cbor(cbor::CborError::Truncated)},
      {"empty payload", MSG_PING, hex(""), E::from_cbor(cbor::CborError::Truncated)},
      {"array payload", MSG_PING, hex("8101"), E::not_a_map()},
      {"five levels deep", MSG_CAPABILITIES, hex("a101a10182f5818100"), E::from_cbor(cbor::CborError::TooDeep)},
      {"missing field", MSG_PING, hex("a0"), E::missing_field(1)},
      {"float", MSG_PING, hex("a101f93c00"), E::from_cbor(cbor::CborError::Float)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frame_error(decode_frame(frame_of(c.type, 0, 0, c.payload), 65536)), FrameError::from_decode(c.want));
  }
  // 65 entries in one map: beyond what a session payload may hold, however long the input.
  cbor::Map big;
  for (std::uint64_t k = 0; k < 65; ++k) big.push_back({k, U(k)});
  Bytes payload = cbor::to_bytes(Value::from_map(std::move(big)));
  EXPECT_EQ(frame_error(decode_frame(frame_of(MSG_PING, 0, 0, payload), 65536)),
            FrameError::from_decode(E::from_cbor(cbor::CborError::TooManyEntries)));
}

TEST(SessionFrames, PinnedFrameBytes) {
  // The bytes are type 04, flags 01 for the end of the stream, stream 7 in four bytes, length 3 in
  // four bytes, and then the map a1 01 05.
  EXPECT_EQ(to_hex(encoded(Ping{5}, 7, true)), "0401000000070000000" "3a10105");
  TransferData d{0x0102, Bytes{0xaa, 0xbb}};
  // Type 34 is 0x22 and stream 0x10000 is 00 01 00 00. The payload has 9 bytes: a2, key 01 with
  // the offset 19 01 02, and key 02 with 42 aa bb, where 42 heads a 2-byte string.
  EXPECT_EQ(to_hex(encoded(d, 0x10000, false)), "22000001000000000009a2011901020242aabb");
}

TEST(SessionFrames, EncodeThenDecodeGivesTheMessageBack) {
  for (std::uint8_t type : ALL_TYPES) {
    SCOPED_TRACE(int(type));
    // The sample payload passes through real bytes and the session limits first, so each sample is
    // also shown to be acceptable as received input.
    auto value = cbor::decode(cbor::to_bytes(valid_payload(type)), cbor::SESSION_LIMITS);
    ASSERT_TRUE(value);
    auto m = decode_payload(type, std::move(*value));
    ASSERT_TRUE(m);
    Bytes f = encoded(*m, 0xdeadbeef, true);
    const std::size_t len = f.size();
    f.push_back(0xff);  // whatever follows is the next frame's business
    auto back = decode_frame(f, 65536);
    ASSERT_TRUE(back && *back) << (back ? "incomplete" : "");
    EXPECT_EQ(type_of((*back)->message), type);
    EXPECT_EQ((*back)->stream_id, 0xdeadbeefu);
    EXPECT_TRUE((*back)->end_of_stream);
    // Consumed must stop at the end of this frame and leave out the extra byte, since a caller
    // uses it to find where the next frame starts.
    EXPECT_EQ((*back)->consumed, len);
    // Both messages are encoded again and compared as hex, which works for each type without
    // type-specific checks.
    EXPECT_EQ(to_hex(cbor::to_bytes(encode_payload((*back)->message))), to_hex(cbor::to_bytes(encode_payload(*m))));
  }
}

TEST(SessionFrames, DataMessageWrittenDirectlyMatchesTheGeneralEncoder) {
  // The values lie on both sides of the points where a CBOR head grows: up to 23 the number fits
  // in the first byte, then it takes 1, 2, 4 or 8 more bytes. A direct writer that chose the wrong
  // width would differ from the general encoder at one of these edges.
  const std::uint64_t offsets[] = {0, 23, 24, 255, 256, 65535, 65536, 0xffffffffull, 0x100000000ull, ~0ull};
  const std::size_t lengths[] = {0, 1, 23, 24, 255, 256, 70000};
  for (std::uint64_t off : offsets) {
    for (std::size_t n : lengths) {
      SCOPED_TRACE(testing::Message() << off << " " << n);
      TransferData d{off, Bytes(n, 0x5a)};
      Bytes f = encoded(d, 3);
      Bytes general = cbor::to_bytes(encode_payload(d));
      ASSERT_EQ(f.size(), HEADER_LEN + general.size());
      EXPECT_TRUE(std::equal(general.begin(), general.end(), f.begin() + HEADER_LEN));
      EXPECT_EQ(f.capacity(), f.size());  // allocated once at its final size
    }
  }
  // Offset 23 needs no extra byte: one byte for the map, two for the keys, one for the offset and
  // one for the data head, plus 23 of data, make 28. Offset 24 needs one byte more.
  EXPECT_EQ(encoded(TransferData{23, Bytes(23, 1)}, 1).size() - HEADER_LEN, 28u);
  EXPECT_EQ(encoded(TransferData{24, Bytes(23, 1)}, 1).size() - HEADER_LEN, 29u);
}

// The encoder applies the field rules before it gives out a frame, so a faulty message is stopped
// at the sender with the same kind of DecodeError that a receiver would report.
TEST(SessionFrames, InvalidMessagesAreNeverEncoded) {
  Hello h;
  h.name = "";
  h.agent = "a";
  h.supported_majors = {1};
  auto f = encode_message(h, 0, false);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), FrameError::from_decode(E::length(3)));
  auto g = encode_message(TransferOffer{}, 1, false);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), FrameError::from_decode(E::length(2)));
}

TEST(SessionFrames, ErrorNumbersAndSessionCodes) {
  struct Case {
    FrameError e;
    std::uint8_t number;
    ErrorCode code;
  };
  // Decode errors keep their own numbers, here between 0 and 9, and the two errors of the frame
  // layer follow with 10 and 11. An unknown message and an oversized frame have session codes of
  // their own; the other cases here end as ProtocolViolation.
  const Case cases[] = {
      {FrameError::from_decode(E::from_cbor(cbor::CborError::Float)), 0, ErrorCode::ProtocolViolation},
      {FrameError::from_decode(E::unknown_message_type(6)), 1, ErrorCode::UnknownMessage},
      {FrameError::from_decode(E::not_a_map()), 3, ErrorCode::ProtocolViolation},
      {FrameError::from_decode(E::missing_field(1)), 4, ErrorCode::ProtocolViolation},
      {FrameError::from_decode(E::inconsistent("x")), 9, ErrorCode::ProtocolViolation},
      {FrameError::bad_flags(), 10, ErrorCode::ProtocolViolation},
      {FrameError::too_large(100, 99), 11, ErrorCode::FrameTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e);
    EXPECT_EQ(c.e.number(), c.number);
    EXPECT_EQ(c.e.session_code(), c.code);
  }
}

// ---- the receive buffer ----

TEST(SessionRecvBuffer, TakesOneFrameAtATime) {
  Bytes first = encoded(Ping{1});
  Bytes second = encoded(TransferData{9, Bytes(40, 3)}, 5, false);
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());

  RecvBuffer buf;
  // Both frames arrive in one call, so the buffer has to find the border between them from the
  // first header.
  reserve_frame(buf, both);
  auto a = take_from_buffer(buf);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(std::get<Ping>((*a)->message).value, 1u);
  // After the take the buffer starts with the second frame and holds nothing else.
  EXPECT_EQ(to_hex(buf.bytes()), to_hex(second));

  auto b = take_from_buffer(buf);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(std::get<TransferData>((*b)->message).offset, 9u);
  EXPECT_EQ((*b)->stream_id, 5u);
  EXPECT_EQ(buf.size(), 0u);

  // Taking from an empty buffer succeeds without a frame, which is how the loops further down know
  // when to stop.
  auto c = take_from_buffer(buf);
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
}

TEST(SessionRecvBuffer, ErrorsAndIncompleteLeaveTheBufferAlone) {
  // A new buffer has a limit of 65536, so the length 70000 is refused from the header alone. A
  // Ping with a small value has 10 + 3 = 13 bytes, and 12 of them leave it one short.
  const Bytes inputs[] = {
      frame_of(MSG_PING, 2, 0, hex("a10101")),         // bad flags
      frame_of(MSG_PING, 0, 0, hex("a0")),             // missing field
      frame_of(6, 0, 0, hex("a0")),                    // unknown type
      header(MSG_TRANSFER_DATA, 0, 1, 70000),          // over the limit
      prefix(encoded(Ping{1}), 12),                   // incomplete
  };
  for (const Bytes& in : inputs) {
    RecvBuffer buf;
    reserve_frame(buf, in);
    auto r = take_from_buffer(buf);
    // The inputs mix refused frames with an incomplete one, so both outcomes are accepted here.
    // What counts is that the held bytes are the same afterwards.
    EXPECT_TRUE(!r || !*r);
    EXPECT_EQ(to_hex(buf.bytes()), to_hex(in));
  }
}

TEST(SessionRecvBuffer, ConsumedBytesDoNotLingerInTheStorage) {
  Bytes first = encoded(ErrorMessage{2, false, std::string(200, 's')});
  Bytes second = encoded(Ping{1});
  RecvBuffer buf;
  // The long text makes the first frame much larger than the second, so moving the second to the
  // front cannot overwrite all the bytes of the first.
  reserve_frame(buf, first);
  reserve_frame(buf, second);
  const std::size_t before = buf.size();
  ASSERT_TRUE(take_from_buffer(buf));
  ASSERT_EQ(buf.size(), second.size());
  const std::uint8_t* storage = buf.bytes().data();
  // Looks past the present end of the buffer, up to its size before the take. Those places held
  // the error text and the old copy of the second frame, and both must have been zeroed.
  for (std::size_t i = buf.size(); i < before; ++i) ASSERT_EQ(storage[i], 0) << i;
}

TEST(SessionRecvBuffer, ReservesTheWholeFrameOnceItsHeaderIsComplete) {
  // Chunks of 1, 3 and 7 bytes split the header, 10 ends exactly with it, and 4096 brings it
  // together with part of the payload.
  for (std::size_t chunk : {1, 3, 7, 10, 4096}) {
    SCOPED_TRACE(chunk);
    Bytes frame = encoded(TransferData{0, Bytes(30000, 1)}, 1);
    RecvBuffer buf;
    // Before the header is whole, small chunks grow the buffer the ordinary way; from
    // the chunk that completes it on, the buffer holds exactly the frame's room.
    for (std::size_t at = 0; at < frame.size(); at += chunk) {
      reserve_frame(buf, ByteView(frame).subspan(at, std::min(chunk, frame.size() - at)));
      if (buf.size() >= HEADER_LEN) {
        // Equal capacity means the room was reserved once from the header's length, so the buffer
        // need not grow, and copy what it holds, while the payload comes in.
        ASSERT_EQ(buf.capacity(), frame.size()) << "after " << buf.size() << " bytes";
      }
    }
    auto r = take_from_buffer(buf);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(std::get<TransferData>((*r)->message).data.size(), 30000u);
  }
}

TEST(SessionRecvBuffer, AnInvalidHeaderReservesNothing) {
  RecvBuffer buf;
  // The header asks for 60000 bytes but has bad flags. A capacity below 1000 shows that its length
  // was not used for a reservation.
  reserve_frame(buf, header(MSG_TRANSFER_DATA, 2, 1, 60000));
  EXPECT_LT(buf.capacity(), 1000u);
  // These bytes go in behind the first bad header, which is still at the front of the buffer. No
  // room may be reserved for this second announcement either.
  reserve_frame(buf, header(77, 0, 1, 60000));
  EXPECT_LT(buf.capacity(), 1000u);
}

// The limit is what we accept: the peer's announcement never raises it.
TEST(SessionRecvBuffer, ReservesNoMoreThanOurOwnLimitWhateverThePeerAnnounces) {
  RecvBuffer buf;
  EXPECT_EQ(buf.limit(), INITIAL_RECV_LIMIT);
  // The length is one byte over the initial limit of 65536.
  reserve_frame(buf, header(MSG_TRANSFER_DATA, 0, 1, 65537));
  EXPECT_LT(buf.capacity(), 1000u);
  EXPECT_EQ(frame_error(take_from_buffer(buf)), FrameError::too_large(65537, 65536));

  // After the exchange: the peer claims to accept 4 GiB, we announced 1 MiB.
  auto peer = check_options({{1, false, std::uint64_t{0xffffffff}}, {2, false, true}, {3, false, std::uint64_t{4096}},
                             {4, false, true}, {5, false, true}, {6, false, std::uint64_t{4}},
                             {7, false, std::uint64_t{67108864}}});
  // Our own announcement goes through the same check as the peer's, and its maximum message size
  // is what sets the buffer's limit.
  auto ours = check_options(own_capabilities(1 << 20, 0x0101).entries);
  ASSERT_TRUE(peer && ours);
  // The peer's claim is read at its full value of 4294967295, so the small reservations below do
  // not come from the claim being cut down while it was parsed.
  ASSERT_EQ(peer->max_message_size, 0xffffffffu);
  buf.set_limit(ours->max_message_size);
  EXPECT_EQ(buf.limit(), LOCAL_MAX_MESSAGE_SIZE);

  RecvBuffer hostile;
  hostile.set_limit(ours->max_message_size);
  // A header that makes use of the size the peer claimed for itself is still measured against our
  // limit: it reserves little and is refused on the take.
  reserve_frame(hostile, header(MSG_TRANSFER_DATA, 0, 1, 0xffffffff));
  EXPECT_LT(hostile.capacity(), 1000u);
  EXPECT_EQ(frame_error(take_from_buffer(hostile)), FrameError::too_large(0xffffffff, LOCAL_MAX_MESSAGE_SIZE));

  RecvBuffer fits;
  fits.set_limit(ours->max_message_size);
  // At the limit exactly, the header is enough to reserve the whole frame, before any payload byte
  // has arrived.
  reserve_frame(fits, header(MSG_TRANSFER_DATA, 0, 1, LOCAL_MAX_MESSAGE_SIZE));
  EXPECT_EQ(fits.capacity(), HEADER_LEN + LOCAL_MAX_MESSAGE_SIZE);
}

Bytes filler(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // The product i * 13 repeats every 256 bytes in a byte, so a block misplaced by a multiple of
  // 256 could go unnoticed. Adding i >> 9 shifts the pattern by one every 512 bytes, and the seed
  // sets the messages apart.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 9));
  return b;
}

// Large DATA frames are filled straight into buffers of their own: every frame must come
// out as the ordinary path gives it, in order, however the received bytes are cut. The
// wiping entry gives the same frames and leaves nothing in the received copy but the
// payload bytes of large DATA frames.
TEST(SessionRecvBuffer, LargeDataFramesComeOutWholeAndInOrderWhateverTheCuts) {
  // Below the size that is filled in place, at it, and above it; control frames between.
  std::vector<Message> sent;
  sent.emplace_back(TransferData{0, filler(524288, 1)});
  sent.emplace_back(Ping{1});
  sent.emplace_back(TransferData{524288, filler(65536, 2)});
  sent.emplace_back(TransferData{1u << 20, filler(70000, 3)});
  sent.emplace_back(TransferData{5, filler(65535, 4)});
  sent.emplace_back(Ping{2});
  sent.emplace_back(TransferData{0x100000000ull, filler(100000, 5)});
  Bytes wire;
  std::vector<bool> may_stay;  // file bytes of DATA frames large enough to be filled in place
  for (const auto& m : sent) {
    Bytes f = encoded(m, 3);
    const auto* d = std::get_if<TransferData>(&m);
    // The size is judged on the whole CBOR payload and not on the data alone. The message with
    // 65535 data bytes has 7 bytes in front of them (a2 01 05 02 59 ff ff), which makes 65542, so
    // it counts as large too.
    const std::size_t payload = d && f.size() - HEADER_LEN >= 65536 ? d->data.size() : 0;
    // The vector holds one flag for each byte of wire, in the same order. The data comes last in a
    // frame, so the header and the CBOR heads are marked first, as bytes that must be wiped.
    may_stay.insert(may_stay.end(), f.size() - payload, false);
    may_stay.insert(may_stay.end(), payload, true);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  for (const bool wiping : {false, true})
  for (std::size_t cut : {std::size_t{1}, std::size_t{7}, std::size_t{31}, std::size_t{4096}, std::size_t{65536},
                          std::size_t{131072}, wire.size()}) {
    SCOPED_TRACE(testing::Message() << (wiping ? "wiping, cut " : "cut ") << cut);
    RecvBuffer buf;
    // The new limit has to be set before the first bytes go in: under the initial 65536 the first
    // frame, with 524288 bytes of data, would be refused.
    buf.set_limit(1u << 20);
    std::vector<Frame> got;
    std::size_t left_unwiped = 0;
    for (std::size_t at = 0; at < wire.size(); at += cut) {
      const std::size_t n = std::min(cut, wire.size() - at);
      if (wiping) {
        // The wiping call changes the bytes it is given, so it gets a copy. The wire itself is
        // needed unchanged for the next cut size.
        Bytes chunk(wire.begin() + static_cast<std::ptrdiff_t>(at), wire.begin() + static_cast<std::ptrdiff_t>(at + n));
        reserve_frame_wiping(buf, chunk);
        // A byte that is not zero after the call was not wiped, which is allowed only where
        // may_stay is set. The index at + i turns the place in the chunk into a place in the wire.
        for (std::size_t i = 0; i < n; ++i)
          if (chunk[i] != 0 && !may_stay[at + i]) ++left_unwiped;
      } else {
        reserve_frame(buf, ByteView(wire).subspan(at, n));
      }
      // One chunk may complete several frames, so the buffer is emptied before the next chunk goes
      // in. When the cut is the whole wire, all seven frames come out in this one loop.
      for (;;) {
        auto r = take_from_buffer(buf);
        ASSERT_TRUE(r);
        if (!*r) break;
        got.push_back(std::move(**r));
      }
    }
    EXPECT_EQ(buf.size(), 0u);
    EXPECT_EQ(left_unwiped, 0u);
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].stream_id, 3u);
      // The kinds must agree before the std::get calls below, which throw when the variant holds
      // another type.
      ASSERT_EQ(got[i].message.index(), sent[i].index());
      if (const auto* d = std::get_if<TransferData>(&sent[i])) {
        const auto& g = std::get<TransferData>(got[i].message);
        EXPECT_EQ(g.offset, d->offset);
        EXPECT_TRUE(g.data == d->data);
      } else {
        EXPECT_EQ(std::get<Ping>(got[i].message).value, std::get<Ping>(sent[i]).value);
      }
    }
  }
}

TEST(SessionRecvBuffer, ALargeDataFrameWhoseHeadEndsAChunkIsFilledInPlaceAllTheSame) {
  // The DATA frame's header and head come last in a chunk behind a frame still held, so
  // its in-place fill starts with none of its file bytes yet; a Ping follows it.
  const TransferData data{1u << 20, filler(70000, 6)};
  const Bytes before = encoded(Message(Ping{1})), frame = encoded(Message(data)), after = encoded(Message(Ping{2}));
  // This counts the frame header and the CBOR bytes before the data: 10 + 13 = 23 here, as the
  // offset and the data length each take a 5-byte head.
  const std::size_t head = frame.size() - data.data.size();
  Bytes wire = before;
  wire.insert(wire.end(), frame.begin(), frame.end());
  wire.insert(wire.end(), after.begin(), after.end());
  for (const bool wiping : {false, true}) {
    SCOPED_TRACE(wiping ? "wiping" : "plain");
    RecvBuffer buf;
    buf.set_limit(1u << 20);
    std::vector<Frame> got;
    std::size_t left_unwiped = 0;
    // With the 13 bytes of the Ping this gives 36, so the first chunk ends right where the file
    // bytes begin.
    const std::size_t first = before.size() + head;
    // The second chunk brings all 70000 file bytes and the last Ping, so the fill has to stop at
    // the end of the DATA frame and leave the rest to the ordinary path.
    for (const auto [at, n] : {std::pair{std::size_t{0}, first}, std::pair{first, wire.size() - first}}) {
      Bytes chunk(wire.begin() + static_cast<std::ptrdiff_t>(at), wire.begin() + static_cast<std::ptrdiff_t>(at + n));
      if (wiping) {
        reserve_frame_wiping(buf, chunk);
        // Only the file bytes, copied straight into the frame's own buffer, may stay.
        for (std::size_t i = 0; i < n; ++i)
          if (chunk[i] != 0 && (at + i < first || at + i >= first + data.data.size())) ++left_unwiped;
      } else {
        reserve_frame(buf, chunk);
      }
      // After the first chunk this yields only the Ping in front. The DATA frame then moves to the
      // front with its head complete and no data, and it must wait for the next chunk.
      for (;;) {
        auto r = take_from_buffer(buf);
        ASSERT_TRUE(r);
        if (!*r) break;
        got.push_back(std::move(**r));
      }
    }
    EXPECT_EQ(left_unwiped, 0u);
    EXPECT_EQ(buf.size(), 0u);
    ASSERT_EQ(got.size(), 3u);
    ASSERT_TRUE(std::holds_alternative<TransferData>(got[1].message));
    EXPECT_TRUE(std::get<TransferData>(got[1].message).data == data.data);
    ASSERT_TRUE(std::holds_alternative<Ping>(got[2].message));
    EXPECT_EQ(std::get<Ping>(got[2].message).value, 2u);
  }
}

TEST(SessionRecvBuffer, ALargeDataFrameIsNotCopiedIntoTheBufferAndMeetsTheLimitOfItsTake) {
  const Bytes frame = encoded(TransferData{0, filler(524288, 9)}, 1);
  RecvBuffer buf;
  buf.set_limit(1u << 20);
  reserve_frame(buf, ByteView(frame).first(200000));
  reserve_frame(buf, ByteView(frame).subspan(200000));
  // More than 524288 bytes were passed in, but the buffer's own storage stays small, because the
  // data went into the storage of its message.
  EXPECT_LT(buf.capacity(), 1000u);
  // The limit fell before the frame was taken: it is refused as the ordinary path refuses it.
  buf.set_limit(65536);
  // The size reported is the payload length from the header: 9 bytes of CBOR heads plus 524288 of
  // data, 524297. It must be correct even though the data no longer lies in the buffer.
  EXPECT_EQ(frame_error(take_from_buffer(buf)), FrameError::too_large(frame.size() - HEADER_LEN, 65536));
}

}  // namespace

// DATA is read by a direct path when it has the layout our encoder writes; every
// payload must come out as the general decoder would have it, accepted or refused.
TEST(SessionFrames, DataReadDirectlyAgreesWithTheGeneralDecoder) {
  struct Case {
    const char* name;
    const char* payload;
  };
  // The table does not say which payloads are accepted; the general decoder decides that. Besides
  // the layout our encoder writes, it has near misses: 18 05 stores 5 in two bytes where one would
  // do, another case swaps the keys, and others have the wrong type, one byte too few or one too
  // many.
  const Case cases[] = {
      {"canonical, short", "a201050243aabbcc"},
      {"canonical, empty data", "a2011a000100000240"},
      {"canonical, 8-byte offset", "a2011b0000000100000000024101"},
      {"offset head not minimal", "a201180502 41aa"},
      {"length head not minimal", "a2010502 5801aa"},
      {"keys in the wrong order", "a20241aa0105"},
      {"data as text", "a201050261aa"},
      {"offset as bytes", "a2014105024100"},
      {"one byte short", "a201050243aabb"},
      {"a byte left over", "a201050241aaff"},
      {"a third key", "a301050241aa0300"},
      {"only the offset", "a10105"},
      {"negative offset", "a201200241aa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.payload;
    // The spaces in some payloads only mark the odd part for the reader and have to go before the
    // hex is read.
    std::erase(text, ' ');
    const Bytes payload = hex(text);
    auto direct = decode_frame(frame_of(MSG_TRANSFER_DATA, 0, 4, payload), 65536);
    auto value = cbor::decode(payload, cbor::SESSION_LIMITS);
    Result<Message, DecodeError> general =
        value ? decode_payload(MSG_TRANSFER_DATA, std::move(*value))
              : Result<Message, DecodeError>(unexpected(DecodeError::from_cbor(value.error())));
    ASSERT_EQ(static_cast<bool>(direct), static_cast<bool>(general));
    if (!general) {
      // Agreeing on the refusal is not enough: the direct path must give the same error, wrapped
      // as a frame error.
      EXPECT_EQ(direct.error(), FrameError::from_decode(general.error()));
      continue;
    }
    // The frame was complete, so a result without a frame would mean that the direct path wrongly
    // waits for more bytes.
    ASSERT_TRUE(*direct);
    const auto& want = std::get<TransferData>(*general);
    const auto& got = std::get<TransferData>((*direct)->message);
    EXPECT_EQ(got.offset, want.offset);
    EXPECT_EQ(to_hex(got.data), to_hex(want.data));
    EXPECT_EQ((*direct)->consumed, HEADER_LEN + payload.size());
  }
}

// The file bytes of a DATA frame may stay behind; a copy of the bytes that followed it
// (the start of any frame, a secret one too) may not.
TEST(SessionRecvBuffer, AfterDataTheMovedBytesLeaveNoCopy) {
  // The two frames have 35 and 617 bytes, one shorter and one longer than the 150 bytes that
  // follow, so the moved bytes overlap their old place in one case and not in the other.
  const Bytes data_frames[] = {encoded(TransferData{0, Bytes(20, 7)}, 1), encoded(TransferData{0, Bytes(600, 7)}, 1)};
  for (const Bytes& data : data_frames) {
    SCOPED_TRACE(data.size());
    Bytes next = encoded(ErrorMessage{2, false, std::string(200, 's')});
    next.resize(150);  // the next frame only in part
    RecvBuffer buf;
    reserve_frame(buf, data);
    reserve_frame(buf, next);
    const std::size_t before = buf.size();
    auto r = take_from_buffer(buf);
    ASSERT_TRUE(r && *r);
    ASSERT_EQ(to_hex(buf.bytes()), to_hex(next));
    const std::uint8_t* storage = buf.bytes().data();
    // Places below next.size() hold the moved bytes, and those below data.size() may still hold
    // file bytes, so the scan starts at the larger of the two. For the short frame it covers 150
    // to 184, for the long one 617 to 766, where the old copy of the next frame lay.
    for (std::size_t i = std::max(next.size(), data.size()); i < before; ++i) ASSERT_EQ(storage[i], 0) << i;
  }
}
