// Session frames through the receive buffer: the first bytes choose the limit, the
// role bit and the chunk size; the rest arrives as decrypted session bytes. Every
// frame taken must pass through the stream rules and encode back to a frame that
// decodes; an error or an incomplete frame must leave the buffer as it was.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "protocol/session_frame.hpp"
#include "protocol/session_rules.hpp"

using namespace vantor;
using namespace vantor::protocol;
using namespace vantor::protocol::session;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::uint64_t LIMITS[4] = {0, 200, INITIAL_RECV_LIMIT, LOCAL_MAX_MESSAGE_SIZE};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  RecvBuffer buf;
  buf.set_limit(LIMITS[data[0] & 3]);
  OpenStreams streams((data[0] >> 2) & 1);
  const std::size_t chunk = 1 + data[1] % 64;
  ByteView input(data + 2, size - 2);

  for (std::size_t at = 0; at < input.size(); at += chunk) {
    reserve_frame(buf, input.subspan(at, std::min(chunk, input.size() - at)));
    // Whatever the headers announce, the room held stays within what we accept.
    check(buf.capacity() <= 2 * (HEADER_LEN + buf.limit() + chunk));
    for (;;) {
      const Bytes before(buf.bytes().begin(), buf.bytes().end());
      auto got = take_from_buffer(buf);
      if (!got || !*got) {
        check(std::equal(before.begin(), before.end(), buf.bytes().begin(), buf.bytes().end()));
        if (!got) {
          check(got.error().number() <= 11);
          return 0;  // the session ends here
        }
        break;
      }
      Frame& f = **got;
      check(f.consumed >= HEADER_LEN && f.consumed - HEADER_LEN <= buf.limit());
      auto verdict = check_stream(streams, f.stream_id, f.end_of_stream, f.message);
      if (verdict && *verdict == StreamVerdict::Opened) check(streams.is_open(f.stream_id));
      if (verdict && *verdict == StreamVerdict::Stale) check(!streams.is_open(f.stream_id));
      auto frame = encode_message(f.message, f.stream_id, f.end_of_stream);
      check(frame.has_value());
      auto back = decode_frame(*frame, 0xffffffffu);
      check(back.has_value() && back->has_value() && (*back)->consumed == frame->size());
    }
  }
  return 0;
}
