#include "noise/noise.hpp"

#include <algorithm>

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
  auto state = std::move(state_);
  state_.reset();
  if (!state || messages_ != count()) return unexpected(NoiseError::Unfinished);
  fw::CipherState c1, c2;
  if (!state->split(c1, c2)) return unexpected(NoiseError::HandshakeFailed);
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
    out[pos] = static_cast<std::uint8_t>(sealed >> 8);
    out[pos + 1] = static_cast<std::uint8_t>(sealed);
  }
  return {};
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

}  // namespace vantor::noise
