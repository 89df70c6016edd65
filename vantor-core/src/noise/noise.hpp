#pragma once
// The one wrapper through which the system uses Noise: handshake states built with our
// prologue, the turn order and payload rules of IK and XX, a 65535-byte cap on every
// message, states that stay failed after their first real failure, and the transport
// cipher with its 2-byte length-prefixed frames.
//
// Trust: everything read here comes from the peer. A failure never yields partial
// plaintext; the state is poisoned instead, so the same keys are never used again.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "noise/error.hpp"
#include "noise/framework.hpp"
#include "noise/prologue.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::noise {

constexpr std::size_t NOISE_MAX_MESSAGE = 65535;
constexpr std::size_t NOISE_MAX_PLAINTEXT = 65519;

using Pattern = fw::PatternKind;  // IK for sessions, XX for pairing
enum class Role : std::uint8_t { initiator, responder };

using PublicKey = std::array<std::uint8_t, 32>;
using PrivateKey = SecretArray<32>;

struct HandshakeOptions {
  std::optional<PrivateKey> fixed_ephemeral;  // tests only: replaces the fresh ephemeral key
  std::optional<std::uint8_t> protocol_major;  // written into the prologue; absent means 1
};

class Transport;

class Handshake {
 public:
  Handshake(Handshake&&) noexcept = default;
  Handshake& operator=(Handshake&&) noexcept = default;

  Result<Bytes, NoiseError> write_message(ByteView payload);
  // The payload of the message, exactly as long as it was sent.
  Result<Bytes, NoiseError> read_message(ByteView message);
  std::optional<PublicKey> remote_static() const;
  Result<Transport, NoiseError> into_transport() &&;

  Pattern pattern() const { return pattern_; }
  bool initiator() const { return initiator_; }
  std::uint8_t messages() const { return messages_; }
  bool poisoned() const { return poisoned_; }

 private:
  friend Result<Handshake, NoiseError> new_handshake(Pattern, Role, const PrivateKey&,
                                                     std::optional<PublicKey>, const HandshakeOptions&);
  Handshake(fw::HandshakeState s, Pattern p, bool initiator)
      : state_(std::move(s)), pattern_(p), initiator_(initiator) {}
  std::uint8_t count() const { return pattern_ == Pattern::IK ? 2 : 3; }
  bool my_turn_to_write() const { return (messages_ % 2 == 0) == initiator_; }

  std::optional<fw::HandshakeState> state_;
  Pattern pattern_;
  bool initiator_;
  bool poisoned_ = false;
  std::uint8_t messages_ = 0;
};

Result<Handshake, NoiseError> new_handshake(Pattern pattern, Role role, const PrivateKey& local_static,
                                            std::optional<PublicKey> remote_static,
                                            const HandshakeOptions& options = {});

class Transport {
 public:
  // An empty transport (for containers and channels) fails every call with Poisoned.
  Transport() : poisoned_(true) {}
  Result<Bytes, NoiseError> encrypt(ByteView plaintext);
  Result<std::vector<Bytes>, NoiseError> encrypt_chunks(ByteView payload);
  // Appends one frame per chunk of at most 65519 bytes; on failure out is as before.
  Result<void, NoiseError> encrypt_framed(ByteView payload, Bytes& out);
  Result<Bytes, NoiseError> decrypt(ByteView message);
  // Appends the plaintext to out; on failure out is as before (the region used is wiped).
  Result<void, NoiseError> decrypt_into(ByteView message, Bytes& out);

  const PublicKey& handshake_hash() const { return handshake_hash_; }
  bool poisoned() const { return poisoned_; }

 private:
  friend class Handshake;
  Transport(fw::CipherState send, fw::CipherState recv, const PublicKey& hash)
      : send_(std::move(send)), recv_(std::move(recv)), handshake_hash_(hash) {}

  fw::CipherState send_;
  fw::CipherState recv_;
  bool poisoned_ = false;
  PublicKey handshake_hash_{};
};

// Reassembles 2-byte length-prefixed frames from a byte stream split anywhere.
class FrameReader {
 public:
  void push(ByteView bytes);
  std::deque<Bytes>& frames() { return frames_; }
  const Bytes& partial() const { return partial_; }

 private:
  Bytes partial_;
  std::deque<Bytes> frames_;
};

}  // namespace vantor::noise
