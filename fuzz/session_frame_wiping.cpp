// Session frames through the wiping take, the one the hub uses on decrypted bytes: the
// chunk it is given goes back to the pool afterwards, so every byte of it that went into
// the buffer's own copy must be zero by then. Only the file bytes of a large DATA frame,
// copied straight into that frame's own buffer, may stay.
//
// Input: byte 0 chooses the limit and the first chunk size; then up to 12 records:
//   kind % 4: 0 a DATA frame (2 bytes of size, scaled so that frames filled in place
//   come often, 1 byte of offset); 1 a control message; 2 raw bytes (up to 255);
//   3 where the stream is cut from here on (a chunk size).
// Checked after each chunk: no byte of it survives outside the file bytes of a DATA
// frame in the layout our encoder writes (found here by walking the headers, not by
// the buffer's own reading); and the frames taken, and where the stream fails, are
// those that the plain take gives for the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/session_frame.hpp"
#include "protocol/session_rules.hpp"
#include "input_reader.hpp"

using namespace vantor;
using namespace vantor::protocol;
using namespace vantor::protocol::session;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::uint64_t LIMITS[4] = {200, INITIAL_RECV_LIMIT, 3 * INITIAL_RECV_LIMIT, LOCAL_MAX_MESSAGE_SIZE};

using fuzz_input::Reader;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The length of a CBOR head of major type `major` at p[at], or 0 when it is none.
std::size_t cbor_head(ByteView p, std::size_t at, std::uint8_t major) {
  if (at >= p.size() || p[at] >> 5 != major) return 0;
  const std::uint8_t info = p[at] & 31;
  if (info < 24) return 1;
  if (info > 27) return 0;
  return 1 + (std::size_t{1} << (info - 24));
}

// Marks the file bytes of every DATA frame laid out as {1: offset, 2: bytes}, walking the
// frames by their headers; whatever follows a header that cannot be read is marked
// too, as nothing can say where its frames begin.
std::vector<bool> may_stay(ByteView s) {
  std::vector<bool> out(s.size(), false);
  std::size_t at = 0;
  while (at + HEADER_LEN <= s.size()) {
    const std::uint64_t len = be32(&s[at + 6]);
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(s.size(), at + HEADER_LEN + len));
    if (s[at] == MSG_TRANSFER_DATA) {
      const ByteView p = s.subspan(at + HEADER_LEN, end - at - HEADER_LEN);
      std::size_t h = 2;
      if (p.size() > 2 && p[0] == 0xA2 && p[1] == 0x01) {
        const std::size_t off = cbor_head(p, h, 0);
        if (off && h + off < p.size() && p[h + off] == 0x02) {
          h += off + 1;
          if (const std::size_t bs = cbor_head(p, h, 2))
            for (std::size_t i = at + HEADER_LEN + h + bs; i < end; ++i) out[i] = true;
        }
      }
    }
    if (s[at + 1] > 1) break;
    at = end;
  }
  return out;
}

Bytes frame_of(const Message& m, std::uint32_t stream, bool eos) {
  auto f = encode_message(m, stream, eos);
  check(f.has_value());
  return std::move(*f);
}

bool same(const Frame& a, const Frame& b) {
  if (a.stream_id != b.stream_id || a.end_of_stream != b.end_of_stream || a.consumed != b.consumed) return false;
  auto ea = encode_message(a.message, a.stream_id, a.end_of_stream);
  auto eb = encode_message(b.message, b.stream_id, b.end_of_stream);
  return ea.has_value() == eb.has_value() && (!ea || *ea == *eb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const std::uint8_t head = in.byte();
  Bytes stream;
  std::vector<std::pair<std::size_t, std::size_t>> cuts;  // (from, chunk size)
  cuts.emplace_back(0, 1 + (head >> 2) * 97);
  for (int records = 0; records < 12 && !in.empty() && stream.size() < 512 * 1024; ++records) {
    const std::uint8_t kind = in.byte() % 4;
    const std::uint32_t sid = 1 + (in.byte() & 7);
    if (kind == 0) {
      const std::size_t n = (std::size_t{in.byte()} << 8 | in.byte()) * 5 % 140000;
      TransferData d;
      d.offset = std::uint64_t{in.byte()} << 20;
      d.data.resize(n);
      // Never zero: a file byte that stays is told apart from one that was wiped.
      for (std::size_t i = 0; i < n; ++i) d.data[i] = static_cast<std::uint8_t>(1 + (i * 31 + n) % 255);
      const Bytes f = frame_of(Message(std::move(d)), sid, false);
      stream.insert(stream.end(), f.begin(), f.end());
    } else if (kind == 1) {
      TransferPause p;
      for (auto& b : p.transfer_id) b = in.byte() | 1;
      TransferStatus st;
      st.transfer_id = p.transfer_id;
      st.known = TransferStatus::Known{static_cast<std::uint8_t>(in.byte() % 13), std::uint64_t{in.byte()}};
      const Bytes f = frame_of(sid & 1 ? Message(std::move(p)) : Message(std::move(st)), 0, false);
      stream.insert(stream.end(), f.begin(), f.end());
    } else if (kind == 2) {
      const ByteView raw = in.take(in.byte());
      stream.insert(stream.end(), raw.begin(), raw.end());
    } else {
      const std::size_t b = in.byte();
      cuts.emplace_back(stream.size(), 1 + b * b * 3);
    }
  }

  const std::vector<bool> stay = may_stay(stream);
  RecvBuffer wiping, plain;
  wiping.set_limit(LIMITS[head & 3]);
  plain.set_limit(LIMITS[head & 3]);
  std::size_t cut = 0;
  for (std::size_t at = 0; at < stream.size();) {
    while (cut + 1 < cuts.size() && cuts[cut + 1].first <= at) ++cut;
    const std::size_t n = std::min(cuts[cut].second, stream.size() - at);
    Bytes chunk(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.begin() + static_cast<std::ptrdiff_t>(at + n));
    reserve_frame_wiping(wiping, chunk);
    reserve_frame(plain, ByteView(stream).subspan(at, n));
    for (std::size_t i = 0; i < n; ++i) check(chunk[i] == 0 || (stay[at + i] && chunk[i] == stream[at + i]));
    at += n;
    for (;;) {
      auto a = take_from_buffer(wiping);
      auto b = take_from_buffer(plain);
      check(a.has_value() == b.has_value());
      if (!a) {
        check(a.error() == b.error());
        return 0;  // the session ends here
      }
      check(a->has_value() == b->has_value());
      if (!*a) break;
      check(same(**a, **b));
    }
    check(std::equal(wiping.bytes().begin(), wiping.bytes().end(), plain.bytes().begin(), plain.bytes().end()));
  }
  return 0;
}
