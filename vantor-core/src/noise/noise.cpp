/*
 * Adds turn, payload and failure rules around the handshake, then carries the transport traffic
 * that follows it. Handshake counts messages and, when all are done, into_transport splits the
 * keys into one sending and one receiving cipher. Transport seals and opens directly, or reserves
 * a run of nonces with a shared key so that seal_framed and open_messages can work without
 * touching it again. FrameReader and MessageSplitter cut the incoming byte stream at its two-byte
 * length prefixes. Nonces are implied by position, so messages must be sent and opened in the
 * order in which their nonces were taken.
 */
#include "noise/noise.hpp"

#include <algorithm>
#include <cstring>

#include "util/chunk_pool.hpp"

namespace vantor::noise {

Result<Handshake, NoiseError> new_handshake(Pattern pattern, Role role, const PrivateKey& local_static,
                                            std::optional<PublicKey> remote_static,
                                            const HandshakeOptions& options) {
  const auto pro = prologue(options.protocol_major.value_or(1), pattern);
  fw::HandshakeState::Params p;
  p.pattern = pattern;
  p.initiator = role == Role::initiator;
  p.prologue = ByteView(pro);
  p.local_static = &local_static;
  p.remote_static = remote_static;
  p.fixed_ephemeral = options.fixed_ephemeral ? &*options.fixed_ephemeral : nullptr;
  auto state = fw::HandshakeState::create(p);
  if (!state) return unexpected(NoiseError::Setup);
  return Handshake(std::move(*state), pattern, p.initiator);
}

Result<Bytes, NoiseError> Handshake::write_message(ByteView payload) {
  if (poisoned_) return unexpected(NoiseError::Poisoned);
  if (messages_ >= count() || !my_turn_to_write()) return unexpected(NoiseError::OutOfTurn);
  // Checked before the state is touched, so a refusal here leaves the handshake usable. IK carries
  // no payload at all; XX carries none in its first message, which is not encrypted.
  if (!payload.empty() && (pattern_ == Pattern::IK || messages_ == 0))
    return unexpected(NoiseError::UnexpectedPayload);
  Bytes out;
  out.reserve(NOISE_MAX_MESSAGE);
  if (!state_->write_message(payload, out)) {
    poisoned_ = true;
    return unexpected(NoiseError::HandshakeFailed);
  }
  ++messages_;
  return out;
}

Result<Bytes, NoiseError> Handshake::read_message(ByteView message) {
  if (poisoned_) return unexpected(NoiseError::Poisoned);
  if (messages_ >= count() || my_turn_to_write()) return unexpected(NoiseError::OutOfTurn);
  if (message.size() > NOISE_MAX_MESSAGE) {
    poisoned_ = true;
    return unexpected(NoiseError::TooLarge);
  }
  Bytes payload;
  if (!state_->read_message(message, payload)) {
    poisoned_ = true;
    return unexpected(NoiseError::HandshakeFailed);
  }
  // By now the state has moved past this message, so refusing it has to end the handshake.
  if (!payload.empty() && (messages_ == 0 || pattern_ == Pattern::IK)) {
    wipe(payload);
    poisoned_ = true;
    return unexpected(NoiseError::UnexpectedPayload);
  }
  ++messages_;
  return payload;
}

std::optional<PublicKey> Handshake::remote_static() const {
  if (!state_) return std::nullopt;
  return state_->remote_static();
}

Result<Transport, NoiseError> Handshake::into_transport() && {
  // The state is moved out first, so a call that fails also uses up the handshake.
  auto state = std::move(state_);
  state_.reset();
  if (!state || messages_ != count()) return unexpected(NoiseError::Unfinished);
  fw::CipherState c1, c2;
  if (!state->split(c1, c2)) return unexpected(NoiseError::HandshakeFailed);
  // c1 is the initiator's sending cipher, so the responder takes the pair the other way round.
  if (initiator_) return Transport(std::move(c1), std::move(c2), state->handshake_hash());
  return Transport(std::move(c2), std::move(c1), state->handshake_hash());
}

Result<Bytes, NoiseError> Transport::encrypt(ByteView plaintext) {
  if (poisoned_) return unexpected(NoiseError::Poisoned);
  if (plaintext.size() > NOISE_MAX_PLAINTEXT) return unexpected(NoiseError::TooLarge);
  Bytes out(plaintext.size() + prim::TAGLEN);
  if (!send_.encrypt_with_ad({}, plaintext, out.data())) {
    poisoned_ = true;
    return unexpected(NoiseError::CipherFailed);
  }
  return out;
}

Result<std::vector<Bytes>, NoiseError> Transport::encrypt_chunks(ByteView payload) {
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < payload.size(); at += NOISE_MAX_PLAINTEXT) {
    auto sealed = encrypt(payload.subspan(at, std::min(NOISE_MAX_PLAINTEXT, payload.size() - at)));
    if (!sealed) return unexpected(sealed.error());
    out.push_back(std::move(*sealed));
  }
  return out;
}

Result<void, NoiseError> Transport::encrypt_framed(ByteView payload, Bytes& out) {
  if (poisoned_) return unexpected(NoiseError::Poisoned);
  // Rounded up: one byte over NOISE_MAX_PLAINTEXT makes two chunks, and an empty payload makes
  // none.
  const std::size_t chunks = (payload.size() + NOISE_MAX_PLAINTEXT - 1) / NOISE_MAX_PLAINTEXT;
  const std::size_t before = out.size();
  out.reserve(before + payload.size() + chunks * (2 + prim::TAGLEN));
  for (std::size_t at = 0; at < payload.size(); at += NOISE_MAX_PLAINTEXT) {
    const auto chunk = payload.subspan(at, std::min(NOISE_MAX_PLAINTEXT, payload.size() - at));
    const std::size_t sealed = chunk.size() + prim::TAGLEN;
    const std::size_t pos = out.size();
    out.resize(pos + 2 + sealed);
    if (!send_.encrypt_with_ad({}, chunk, out.data() + pos + 2)) {
      out.resize(before);
      poisoned_ = true;
      return unexpected(NoiseError::CipherFailed);
    }
    // The prefix is big-endian and counts the tag but not itself: 284 bytes of plaintext give 300,
    // written as 1 and 44.
    out[pos] = static_cast<std::uint8_t>(sealed >> 8);
    out[pos + 1] = static_cast<std::uint8_t>(sealed);
  }
  return {};
}

std::size_t framed_messages(std::size_t payload) {
  return (payload + NOISE_MAX_PLAINTEXT - 1) / NOISE_MAX_PLAINTEXT;
}

std::size_t framed_size(std::size_t payload) { return payload + framed_messages(payload) * (2 + prim::TAGLEN); }

bool seal_framed(const CipherRun& run, ByteView payload, std::uint8_t* out) { return seal_framed(run, {}, payload, out); }

// The caller provides framed_size(head.size() + body.size()) bytes at out. On false, messages
// sealed earlier stay written there and the whole output must be discarded.
bool seal_framed(const CipherRun& run, ByteView head, ByteView body, std::uint8_t* out) {
  const std::size_t total = head.size() + body.size();
  // The run must hold exactly as many nonces as there are messages; more would leave a gap the
  // receiver cannot follow, fewer would run into nonces reserved by others.
  if (!run.key || run.count != framed_messages(total)) return false;
  prim::AeadRun aead(run.key->reveal());
  std::uint64_t nonce = run.first;
  for (std::size_t at = 0; at < total; at += NOISE_MAX_PLAINTEXT, ++nonce) {
    const std::size_t len = std::min(NOISE_MAX_PLAINTEXT, total - at);
    // A message that starts in the head takes the rest of it and the body's start.
    ByteView first, second;
    if (at >= head.size()) {
      first = body.subspan(at - head.size(), len);
    } else {
      // With a 10-byte head and a 50-byte body, len is 60: 10 bytes come from the head and the
      // other 50 from the start of the body.
      const std::size_t from_head = std::min(len, head.size() - at);
      first = head.subspan(at, from_head);
      second = body.first(len - from_head);
    }
    const std::size_t sealed = len + prim::TAGLEN;
    if (!aead.seal(nonce, first, second, out + 2)) return false;
    out[0] = static_cast<std::uint8_t>(sealed >> 8);
    out[1] = static_cast<std::uint8_t>(sealed);
    out += 2 + sealed;
  }
  return true;
}

// Stops at the first message that fails and returns how many opened; their plaintext stays in out,
// so the caller must compare the result with the run's count.
std::size_t open_messages(const CipherRun& run, std::span<const Bytes> messages, Bytes& out) {
  if (!run.key || run.count != messages.size()) return 0;
  std::size_t room = out.size();
  for (const auto& m : messages) room += m.size();
  out.reserve(room);
  prim::AeadRun aead(run.key->reveal());
  std::size_t opened = 0;
  for (const auto& m : messages) {
    if (m.size() < prim::TAGLEN || m.size() > NOISE_MAX_MESSAGE) break;
    const std::size_t before = out.size();
    out.resize(before + m.size());
    if (!aead.open(run.first + opened, m, out.data() + before)) {
      secure_zero(out.data() + before, m.size());
      out.resize(before);
      break;
    }
    secure_zero(out.data() + before + m.size() - prim::TAGLEN, prim::TAGLEN);
    out.resize(before + m.size() - prim::TAGLEN);
    ++opened;
  }
  return opened;
}

Result<CipherRun, NoiseError> Transport::reserve(fw::CipherState& cs, std::shared_ptr<const fw::Key32>& shared,
                                                 std::uint64_t count, bool& poisoned) {
  if (poisoned) return unexpected(NoiseError::Poisoned);
  std::uint64_t first = 0;
  if (!cs.reserve(count, first)) {
    poisoned = true;
    return unexpected(NoiseError::CipherFailed);
  }
  // The key is copied at the first reservation and shared by later runs, which keeps it alive for
  // work that outlasts the transport. It is not refreshed, so it holds only while cs keeps its
  // key.
  if (!shared) shared = std::make_shared<const fw::Key32>(cs.key());
  return CipherRun{shared, first, count};
}

Result<CipherRun, NoiseError> Transport::reserve_framed(std::size_t payload_size) {
  return reserve(send_, send_shared_, framed_messages(payload_size), poisoned_);
}

// These nonces are spent even when opening later fails. That failure does not poison the transport
// by itself; the caller sees it as a count below messages.
Result<CipherRun, NoiseError> Transport::reserve_open(std::size_t messages) {
  return reserve(recv_, recv_shared_, messages, poisoned_);
}

Result<Bytes, NoiseError> Transport::decrypt(ByteView message) {
  if (poisoned_) return unexpected(NoiseError::Poisoned);
  if (message.size() < prim::TAGLEN || message.size() > NOISE_MAX_MESSAGE) {
    poisoned_ = true;
    return unexpected(NoiseError::CipherFailed);
  }
  Bytes out(message.size() - prim::TAGLEN);
  if (!recv_.decrypt_with_ad({}, message, out.data())) {
    wipe(out);
    poisoned_ = true;
    return unexpected(NoiseError::CipherFailed);
  }
  return out;
}

Result<void, NoiseError> Transport::decrypt_into(ByteView message, Bytes& out) {
  if (poisoned_) return unexpected(NoiseError::Poisoned);
  if (message.size() < prim::TAGLEN || message.size() > NOISE_MAX_MESSAGE) {
    poisoned_ = true;
    return unexpected(NoiseError::CipherFailed);
  }
  const std::size_t before = out.size();
  // Opened at the end of out with room for the tag, which is cut off afterwards; message must not
  // point into out, as resize may move it.
  out.resize(before + message.size());
  if (!recv_.decrypt_with_ad({}, message, out.data() + before)) {
    secure_zero(out.data() + before, message.size());
    out.resize(before);
    poisoned_ = true;
    return unexpected(NoiseError::CipherFailed);
  }
  secure_zero(out.data() + before + message.size() - prim::TAGLEN, prim::TAGLEN);
  out.resize(before + message.size() - prim::TAGLEN);
  return {};
}

void FrameReader::push(ByteView in) {
  while (!in.empty()) {
    // A frame lying whole in the input is copied straight out. Given 0, 3, a, b, c, 0, this emits
    // abc, and the last 0 waits in partial_ for the second length byte.
    if (partial_.empty() && in.size() >= 2) {
      const std::size_t len = (std::size_t{in[0]} << 8) | in[1];
      if (in.size() >= 2 + len) {
        frames_.emplace_back(in.begin() + 2, in.begin() + 2 + static_cast<std::ptrdiff_t>(len));
        in = in.subspan(2 + len);
        continue;
      }
    }
    if (partial_.size() < 2) {
      const std::size_t take = std::min<std::size_t>(2 - partial_.size(), in.size());
      partial_.insert(partial_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
      in = in.subspan(take);
      if (partial_.size() < 2) break;
    }
    const std::size_t len = (std::size_t{partial_[0]} << 8) | partial_[1];
    // partial_ counts its two prefix bytes, hence 2 + len. With len 0 nothing is missing and an
    // empty frame is emitted at once.
    const std::size_t missing = 2 + len - partial_.size();
    const std::size_t take = std::min(missing, in.size());
    if (partial_.capacity() < 2 + len) partial_.reserve(2 + len);
    partial_.insert(partial_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
    in = in.subspan(take);
    if (partial_.size() == 2 + len) {
      frames_.emplace_back(partial_.begin() + 2, partial_.end());
      partial_.clear();
    }
  }
}

namespace {

// Read buffers go back to the chunk pool once no batch or reader holds them: they hold
// ciphertext only.
std::shared_ptr<Bytes> pooled_buffer(std::size_t len) {
  return std::shared_ptr<Bytes>(new Bytes(chunk_pool::take(len)), [](Bytes* b) {
    chunk_pool::give(std::move(*b));
    delete b;
  });
}

}  // namespace

std::span<std::uint8_t> MessageSplitter::room() {
  // An unfinished message stays where it lies: its buffer becomes previous_, and start_ keeps
  // pointing into that one until take hands both out. There is one such slot, so BUFFER must be
  // large enough for a message to end in the second buffer.
  if (!current_ || current_->size() - filled_ < MIN_ROOM) {
    if (current_ && start_ < filled_ && !previous_) {
      previous_ = std::move(current_);
      previous_end_ = filled_;
    } else if (current_ && start_ >= filled_) {
      start_ = 0;
    }
    current_ = pooled_buffer(BUFFER);
    filled_ = 0;
    if (!previous_) start_ = 0;
  }
  return std::span<std::uint8_t>(current_->data() + filled_, current_->size() - filled_);
}

// Call after room, with n no larger than the span it gave.
MessageSplitter::Batch MessageSplitter::take(std::size_t n) {
  Batch out;
  const std::size_t end = filled_ + n;
  std::size_t pos = filled_, last_end = 0;
  while (pos < end) {
    if (prefix_have_ < 2) {
      // The prefix is gathered byte by byte because a read or a buffer may end between its two
      // bytes; prefix_ and need_ carry the state to the next call.
      prefix_[prefix_have_++] = (*current_)[pos++];
      if (prefix_have_ < 2) continue;
      need_ = (std::size_t{prefix_[0]} << 8) | prefix_[1];
    } else {
      const std::size_t step = std::min(need_, end - pos);
      pos += step;
      need_ -= step;
    }
    if (prefix_have_ == 2 && need_ == 0) {
      ++out.count;
      last_end = pos;
      prefix_have_ = 0;
    }
  }
  filled_ = end;
  if (out.count == 0) return out;
  if (previous_) {
    // start_ refers to previous_ here; the message goes on at the beginning of current_, hence the
    // reset.
    out.pieces.push_back(Piece{std::move(previous_), start_, previous_end_});
    previous_.reset();
    start_ = 0;
  }
  // The piece shares the buffer; later reads write from filled_ on, which is not below last_end,
  // so a batch's bytes are not overwritten.
  out.pieces.push_back(Piece{current_, start_, last_end});
  start_ = last_end;
  return out;
}

std::size_t plaintext_size(const MessageSplitter::Batch& batch) {
  std::size_t sealed = 0;
  for (const auto& p : batch.pieces) sealed += p.to - p.from;
  const std::size_t overhead = batch.count * (2 + prim::TAGLEN);
  // Two messages of 100 and 50 bytes take 118 + 68 = 186, and less 36 that gives 150. Messages too
  // short for a tag could push the difference below zero, so the result stops at 0.
  return sealed > overhead ? sealed - overhead : 0;
}

OpenedRun open_messages(const CipherRun& run, const MessageSplitter::Batch& batch, std::span<std::uint8_t> out) {
  OpenedRun got;
  if (!run.key || run.count != batch.count) return got;
  std::size_t piece = 0, at = batch.pieces.empty() ? 0 : batch.pieces[0].from;
  // Copies `len` bytes from the cursor into dst, crossing into the next pieces; false
  // when the pieces end first.
  auto copy_out = [&](std::uint8_t* dst, std::size_t len) {
    while (len > 0) {
      const auto& p = batch.pieces[piece];
      const std::size_t step = std::min(len, p.to - at);
      if (step == 0) return false;
      std::memcpy(dst, p.buffer->data() + at, step);
      dst += step;
      len -= step;
      at += step;
      // Moving on as soon as a piece is used up lets a message that begins at the next piece be
      // read in place.
      if (at == p.to && piece + 1 < batch.pieces.size()) at = batch.pieces[++piece].from;
    }
    return true;
  };
  prim::AeadRun aead(run.key->reveal());
  Bytes joined;  // a message that lies across two buffers
  for (; got.messages < batch.count; ++got.messages) {
    std::uint8_t prefix[2];
    if (batch.pieces.empty() || !copy_out(prefix, 2)) break;
    const std::size_t len = (std::size_t{prefix[0]} << 8) | prefix[1];
    // The first test keeps len - TAGLEN from wrapping, and got.bytes grows only by amounts checked
    // here, so it cannot pass out.size().
    if (len < prim::TAGLEN || out.size() - got.bytes < len - prim::TAGLEN) break;
    ByteView m;
    const auto& p = batch.pieces[piece];
    // A message within one piece is opened from its buffer; one that crosses is joined first,
    // since open takes contiguous bytes.
    if (p.to - at >= len) {
      m = ByteView(p.buffer->data() + at, len);
      at += len;
      if (at == p.to && piece + 1 < batch.pieces.size()) at = batch.pieces[++piece].from;
    } else {
      joined.resize(len);
      if (!copy_out(joined.data(), len)) break;
      m = joined;
    }
    // A message that fails to open is wiped where it was opened.
    if (!aead.open(run.first + got.messages, m, out.data() + got.bytes)) break;
    got.bytes += len - prim::TAGLEN;
  }
  return got;
}

std::size_t open_messages(const CipherRun& run, const MessageSplitter::Batch& batch, Bytes& out) {
  const std::size_t before = out.size();
  out.resize(before + plaintext_size(batch));
  const auto got = open_messages(run, batch, std::span<std::uint8_t>(out).subspan(before));
  out.resize(before + got.bytes);
  return got.messages;
}

}  // namespace vantor::noise
