#include "protocol/session_frame.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <ostream>

#include "util/chunk_pool.hpp"

namespace vantor::protocol::session {

namespace {

constexpr std::uint64_t MAX_PAYLOAD = 0xFFFFFFFFu;
constexpr std::uint8_t MAP_OF_TWO = 0xA2;
// The map head, two keys and the two longest heads.
constexpr std::size_t DATA_HEAD_MAX = 1 + 1 + 9 + 1 + 9;

std::uint32_t read_be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put_be32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_header(Bytes& out, std::uint8_t type, bool end_of_stream, std::uint32_t stream_id, std::uint32_t len) {
  out.push_back(type);
  out.push_back(end_of_stream ? 1 : 0);
  put_be32(out, stream_id);
  put_be32(out, len);
}

std::uint64_t head_len(std::uint64_t argument) noexcept {
  if (argument < 24) return 1;
  if (argument < 256) return 2;
  if (argument < 65536) return 3;
  if (argument <= 0xFFFFFFFFu) return 5;
  return 9;
}

// File bytes go straight into the frame: {1: offset, 2: data} written by hand is
// byte for byte what the general encoder gives, without copying the data into a tree.
// The header and CBOR heads of a DATA frame, appended to out; the file bytes follow them.
Result<void, FrameError> put_data_head(Bytes& out, const TransferData& d, std::uint32_t stream_id,
                                       bool end_of_stream) {
  const std::uint64_t payload = 1 + 1 + head_len(d.offset) + 1 + head_len(d.data.size()) + d.data.size();
  if (payload > MAX_PAYLOAD) return unexpected(FrameError::too_large(payload, MAX_PAYLOAD));
  put_header(out, MSG_TRANSFER_DATA, end_of_stream, stream_id, static_cast<std::uint32_t>(payload));
  out.push_back(MAP_OF_TWO);
  out.push_back(0x01);
  cbor::write_head(out, 0, d.offset);
  out.push_back(0x02);
  cbor::write_head(out, 2, d.data.size());
  return {};
}

Result<Bytes, FrameError> encode_data(const TransferData& d, std::uint32_t stream_id, bool end_of_stream) {
  const std::uint64_t total = HEADER_LEN + 1 + 1 + head_len(d.offset) + 1 + head_len(d.data.size()) + d.data.size();
  Bytes out = chunk_pool::take_empty(static_cast<std::size_t>(std::min<std::uint64_t>(total, HEADER_LEN + MAX_PAYLOAD)));
  if (auto r = put_data_head(out, d, stream_id, end_of_stream); !r) return unexpected(r.error());
  out.insert(out.end(), d.data.begin(), d.data.end());
  return out;
}

// The argument of a minimally encoded head of major type `major` at p[at]; advances `at`.
std::optional<std::uint64_t> minimal_head(ByteView p, std::size_t& at, std::uint8_t major) noexcept {
  if (at >= p.size() || (p[at] >> 5) != major) return std::nullopt;
  const std::uint8_t info = p[at] & 0x1F;
  std::size_t extra = 0;
  if (info < 24) extra = 0;
  else if (info == 24) extra = 1;
  else if (info == 25) extra = 2;
  else if (info == 26) extra = 4;
  else if (info == 27) extra = 8;
  else return std::nullopt;
  if (p.size() - at - 1 < extra) return std::nullopt;
  std::uint64_t v = extra == 0 ? info : 0;
  for (std::size_t i = 0; i < extra; ++i) v = (v << 8) | p[at + 1 + i];
  if (head_len(v) != extra + 1) return std::nullopt;
  at += 1 + extra;
  return v;
}

// DATA in the one layout encode_data writes, read straight into a chunk buffer: the
// bytes are copied once instead of into a value tree and out again. Anything else
// (another key order, a longer head) is left to the general decoder, which accepts
// every frame this one does and decodes it to the same message.
std::optional<TransferData> read_data_direct(ByteView p) {
  if (p.size() < 2 || p[0] != MAP_OF_TWO || p[1] != 0x01) return std::nullopt;
  std::size_t at = 2;
  const auto offset = minimal_head(p, at, 0);
  if (!offset || at >= p.size() || p[at] != 0x02) return std::nullopt;
  ++at;
  const auto len = minimal_head(p, at, 2);
  if (!len || *len != p.size() - at) return std::nullopt;
  TransferData d;
  d.offset = *offset;
  d.data = chunk_pool::take(static_cast<std::size_t>(*len));
  if (*len != 0) std::memcpy(d.data.data(), p.data() + at, static_cast<std::size_t>(*len));
  return d;
}

}  // namespace

FrameError FrameError::from_decode(DecodeError e) noexcept {
  FrameError f;
  f.kind = Kind::Decode;
  f.decode = e;
  return f;
}

FrameError FrameError::bad_flags() noexcept {
  FrameError f;
  f.kind = Kind::BadFlags;
  return f;
}

FrameError FrameError::too_large(std::uint64_t length, std::uint64_t limit) noexcept {
  FrameError f;
  f.kind = Kind::TooLarge;
  f.length = length;
  f.limit = limit;
  return f;
}

std::uint8_t FrameError::number() const noexcept {
  switch (kind) {
    case Kind::Decode: return static_cast<std::uint8_t>(decode.kind);
    case Kind::BadFlags: return 10;
    case Kind::TooLarge: return 11;
  }
  return 0;
}

ErrorCode FrameError::session_code() const noexcept {
  switch (kind) {
    case Kind::TooLarge: return ErrorCode::FrameTooLarge;
    case Kind::BadFlags: return ErrorCode::ProtocolViolation;
    case Kind::Decode:
      return decode.kind == DecodeError::Kind::UnknownMessageType ? ErrorCode::UnknownMessage
                                                                 : ErrorCode::ProtocolViolation;
  }
  return ErrorCode::ProtocolViolation;
}

std::ostream& operator<<(std::ostream& os, const FrameError& e) {
  switch (e.kind) {
    case FrameError::Kind::Decode: return os << e.decode;
    case FrameError::Kind::BadFlags: return os << "frame flags above 1";
    case FrameError::Kind::TooLarge: return os << "frame payload " << e.length << " above limit " << e.limit;
  }
  return os;
}

Result<FrameHeader, FrameError> read_header(std::span<const std::uint8_t, HEADER_LEN> h,
                                            std::uint64_t limit) noexcept {
  FrameHeader out;
  out.type = h[0];
  out.flags = h[1];
  out.stream_id = read_be32(&h[2]);
  out.payload_length = read_be32(&h[6]);
  if (out.flags > 1) return unexpected(FrameError::bad_flags());
  if (out.payload_length > limit) return unexpected(FrameError::too_large(out.payload_length, limit));
  if (!is_message_type(out.type)) return unexpected(FrameError::from_decode(DecodeError::unknown_message_type(out.type)));
  return out;
}

FrameRead decode_frame(ByteView bytes, std::uint64_t limit) {
  if (bytes.size() < HEADER_LEN) return std::optional<Frame>();
  auto header = read_header(bytes.first<HEADER_LEN>(), limit);
  if (!header) return unexpected(header.error());
  const std::uint64_t total = HEADER_LEN + std::uint64_t{header->payload_length};
  if (bytes.size() < total) return std::optional<Frame>();

  if (header->type == MSG_TRANSFER_DATA) {
    if (auto d = read_data_direct(bytes.subspan(HEADER_LEN, header->payload_length)))
      return std::optional<Frame>(Frame{Message(std::move(*d)), header->stream_id, header->end_of_stream(), total});
  }
  auto value = cbor::decode(bytes.subspan(HEADER_LEN, header->payload_length), cbor::SESSION_LIMITS);
  if (!value) return unexpected(FrameError::from_decode(DecodeError::from_cbor(value.error())));
  auto message = decode_payload(header->type, std::move(*value));
  if (!message) return unexpected(FrameError::from_decode(message.error()));
  return std::optional<Frame>(Frame{std::move(*message), header->stream_id, header->end_of_stream(), total});
}

RecvBuffer::~RecvBuffer() {
  wipe(buf_);
  for (auto& d : direct_) wipe(d.data);  // a large DATA frame cut off while it was filling
}

namespace {

// The smallest DATA payload filled straight into its own buffer: below it a DATA frame
// is copied with the rest; from it on, its file bytes are copied once, into the buffer
// the receiver writes from. Such a frame spans more than one noise message (65535
// bytes), so it arrives over several received batches; the figure weighs that copy
// saved, and is not tied to the session's wipe or sealing sizes.
constexpr std::uint64_t DIRECT_FILL_MIN_PAYLOAD = 65536;

}  // namespace

std::size_t RecvBuffer::start_direct(ByteView chunk) {
  const std::size_t held = buf_.size();
  if ((!direct_.empty() && direct_.back().filled < direct_.back().data.size()) || held >= HEADER_LEN + DATA_HEAD_MAX)
    return 0;
  std::array<std::uint8_t, HEADER_LEN + DATA_HEAD_MAX> pre{};
  // It may hold the start of any frame, a secret's too.
  struct Wiped {
    std::array<std::uint8_t, HEADER_LEN + DATA_HEAD_MAX>& a;
    ~Wiped() { wipe(a); }
  } wiped{pre};
  const std::size_t have = std::min(pre.size(), held + chunk.size());
  if (have < HEADER_LEN) return 0;
  if (held > 0) std::memcpy(pre.data(), buf_.data(), held);
  std::memcpy(pre.data() + held, chunk.data(), have - held);
  auto header = read_header(std::span<const std::uint8_t, HEADER_LEN>(pre.data(), HEADER_LEN), limit_);
  if (!header || header->type != MSG_TRANSFER_DATA || header->payload_length < DIRECT_FILL_MIN_PAYLOAD) return 0;
  // The heads of the one layout read_data_direct takes; anything else goes the ordinary way.
  const ByteView p(pre.data() + HEADER_LEN, have - HEADER_LEN);
  if (p.size() < 2 || p[0] != MAP_OF_TWO || p[1] != 0x01) return 0;
  std::size_t at = 2;
  const auto offset = minimal_head(p, at, 0);
  if (!offset || at >= p.size() || p[at] != 0x02) return 0;
  ++at;
  const auto len = minimal_head(p, at, 2);
  if (!len || *len != header->payload_length - at) return 0;
  const std::size_t prefix = HEADER_LEN + at;
  if (prefix < held) return 0;
  Direct d;
  d.header = *header;
  d.offset = *offset;
  d.data = chunk_pool::take(static_cast<std::size_t>(*len));  // every byte is written before it is taken
  direct_.push_back(std::move(d));
  // buf_ held only this frame's header.
  secure_zero(buf_.data(), held);
  buf_.clear();
  return prefix - held;
}

void RecvBuffer::grow_to(std::size_t capacity) {
  // A plain reserve would free the old block with plaintext still in it.
  Bytes bigger;
  bigger.reserve(capacity);
  bigger.assign(buf_.begin(), buf_.end());
  wipe(buf_);
  buf_ = std::move(bigger);
}

// Calls spent(part) for each part of chunk that went into the buffer's own copy rather
// than straight into a DATA frame's payload.
template <class Spent>
void reserve_frame_parts(RecvBuffer& buffer, ByteView chunk, Spent&& spent) {
  for (;;) {
    if (!buffer.direct_.empty() && buffer.direct_.back().filled < buffer.direct_.back().data.size()) {
      auto& d = buffer.direct_.back();
      const std::size_t step = std::min(d.data.size() - d.filled, chunk.size());
      if (step > 0) std::memcpy(d.data.data() + d.filled, chunk.data(), step);
      d.filled += step;
      chunk = chunk.subspan(step);
      if (chunk.empty()) return;
      continue;  // the frame is whole: what follows it goes the ordinary way
    }
    // A frame whose header and head the buffer held already starts with none of this
    // chunk: it is told apart by the frame it added, not by the bytes it used.
    const std::size_t frames = buffer.direct_.size();
    const std::size_t used = buffer.start_direct(chunk);
    if (buffer.direct_.size() == frames) break;
    spent(chunk.first(used));
    chunk = chunk.subspan(used);
  }
  Bytes& buf = buffer.buf_;
  const std::size_t have = buf.size();
  if (have + chunk.size() >= HEADER_LEN) {
    std::array<std::uint8_t, HEADER_LEN> head;
    const std::size_t from_buf = std::min(have, HEADER_LEN);
    if (from_buf > 0) std::memcpy(head.data(), buf.data(), from_buf);
    if (from_buf < HEADER_LEN) std::memcpy(head.data() + from_buf, chunk.data(), HEADER_LEN - from_buf);
    // An invalid header reserves nothing; the next take reports it.
    if (auto header = read_header(head, buffer.limit_)) {
      const std::uint64_t frame = HEADER_LEN + std::uint64_t{header->payload_length};
      const std::uint64_t missing = frame > have ? frame - have : 0;
      if (buf.capacity() - have < missing) buffer.grow_to(have + missing);
    }
    wipe(head);
  }
  if (buf.capacity() - have < chunk.size()) buffer.grow_to(std::max(have + chunk.size(), 2 * buf.capacity()));
  if (!chunk.empty()) buf.insert(buf.end(), chunk.begin(), chunk.end());
  spent(chunk);
}

void reserve_frame(RecvBuffer& buffer, ByteView chunk) {
  reserve_frame_parts(buffer, chunk, [](ByteView) {});
}

void reserve_frame_wiping(RecvBuffer& buffer, std::span<std::uint8_t> chunk) {
  std::uint8_t* const base = chunk.data();
  reserve_frame_parts(buffer, chunk, [base](ByteView part) {
    if (!part.empty()) secure_zero(base + (part.data() - base), part.size());
  });
}

FrameRead take_from_buffer(RecvBuffer& buffer) {
  if (!buffer.direct_.empty()) {
    auto& d = buffer.direct_.front();
    if (d.filled < d.data.size()) return std::optional<Frame>();
    // Judged under the limit of now, as the ordinary path would judge it.
    if (d.header.payload_length > buffer.limit_)
      return unexpected(FrameError::too_large(d.header.payload_length, buffer.limit_));
    Frame f{Message(TransferData{d.offset, std::move(d.data)}), d.header.stream_id, d.header.end_of_stream(),
            HEADER_LEN + std::uint64_t{d.header.payload_length}};
    buffer.direct_.pop_front();
    return std::optional<Frame>(std::move(f));
  }
  Bytes& buf = buffer.buf_;
  auto got = decode_frame(buf, buffer.limit_);
  if (!got || !*got) return got;
  const std::size_t used = static_cast<std::size_t>((*got)->consumed);
  const std::size_t rest = buf.size() - used;
  std::memmove(buf.data(), buf.data() + used, rest);
  // The vacated tail still holds a copy of the bytes that moved down, and the frame's
  // own bytes; those of a DATA frame are file bytes, not worth a second pass.
  if (std::holds_alternative<TransferData>((*got)->message)) {
    const std::size_t from = std::max(rest, used);
    secure_zero(buf.data() + from, rest + used - from);
  } else {
    secure_zero(buf.data() + rest, used);
  }
  buf.resize(rest);
  return got;
}

Result<Bytes, FrameError> encode_data_head(const TransferData& d, std::uint32_t stream_id, bool end_of_stream) {
  Bytes out;  // DATA has no field rules to check
  out.reserve(HEADER_LEN + DATA_HEAD_MAX);
  if (auto r = put_data_head(out, d, stream_id, end_of_stream); !r) return unexpected(r.error());
  return out;
}

Result<Bytes, FrameError> encode_message(const Message& m, std::uint32_t stream_id, bool end_of_stream) {
  if (auto valid = validate_message(m); !valid) return unexpected(FrameError::from_decode(valid.error()));
  if (const auto* data = std::get_if<TransferData>(&m)) return encode_data(*data, stream_id, end_of_stream);

  const std::uint8_t type = type_of(m);
  cbor::ScratchValue scratch(encode_payload(m), carries_secret(type));
  const std::uint64_t payload = cbor::encoded_len(*scratch.value);
  if (payload > MAX_PAYLOAD) return unexpected(FrameError::too_large(payload, MAX_PAYLOAD));
  Bytes out;
  out.reserve(HEADER_LEN + payload);
  put_header(out, type, end_of_stream, stream_id, static_cast<std::uint32_t>(payload));
  cbor::encode_value(*scratch.value, out);
  return out;
}

}  // namespace vantor::protocol::session
