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
#include <memory>
#include <span>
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

// One direction's key with a run of nonces taken from a transport in wire order. The
// sealing or opening itself needs no transport and may run on any thread; the owner
// must put the results on the wire (or read them off it) in the order the runs were taken.
struct CipherRun {
  std::shared_ptr<const fw::Key32> key;
  std::uint64_t first = 0;  // the nonce of the run's first message
  std::uint64_t count = 0;
};
// The bytes that Transport::encrypt_framed appends for a payload, and its message count.
std::size_t framed_size(std::size_t payload);
std::size_t framed_messages(std::size_t payload);
// Writes framed_size(payload.size()) bytes to out, as encrypt_framed would with the run's
// nonces; the run must have been reserved for this payload's size.
bool seal_framed(const CipherRun& run, ByteView payload, std::uint8_t* out);
// The same for the payload head followed by body, without joining them first.
bool seal_framed(const CipherRun& run, ByteView head, ByteView body, std::uint8_t* out);
// Appends the plaintext of each message in turn, with the run's nonces; stops at the first
// that fails to open and returns how many opened (their plaintext stays in out).
std::size_t open_messages(const CipherRun& run, std::span<const Bytes> messages, Bytes& out);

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
  // Nonces for sealing a payload elsewhere with seal_framed, and for opening received
  // messages elsewhere with open_messages. Calls that follow use the nonces after them.
  Result<CipherRun, NoiseError> reserve_framed(std::size_t payload_size);
  Result<CipherRun, NoiseError> reserve_open(std::size_t messages);

  const PublicKey& handshake_hash() const { return handshake_hash_; }
  bool poisoned() const { return poisoned_; }

 private:
  friend class Handshake;
  Transport(fw::CipherState send, fw::CipherState recv, const PublicKey& hash)
      : send_(std::move(send)), recv_(std::move(recv)), handshake_hash_(hash) {}
  static Result<CipherRun, NoiseError> reserve(fw::CipherState& cs, std::shared_ptr<const fw::Key32>& shared,
                                               std::uint64_t count, bool& poisoned);

  fw::CipherState send_;
  fw::CipherState recv_;
  // Copies of the keys that runs share, made at the first reservation.
  std::shared_ptr<const fw::Key32> send_shared_;
  std::shared_ptr<const fw::Key32> recv_shared_;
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

// Splits a byte stream into 2-byte length-prefixed messages without copying them: the
// stream is read straight into the splitter's buffers, the splitter only walks the
// length prefixes, and each batch of whole messages shares the buffers that hold them,
// so the messages can be opened on another thread while the next read goes on. The
// bytes not yet in a batch (one unfinished message) lie in at most two buffers.
class MessageSplitter {
 public:
  struct Piece {
    std::shared_ptr<const Bytes> buffer;
    std::size_t from = 0, to = 0;
  };
  // `count` whole messages, their prefixes included, over the pieces in order.
  struct Batch {
    std::vector<Piece> pieces;
    std::size_t count = 0;
  };
  static constexpr std::size_t BUFFER = 262144;
  static constexpr std::size_t MIN_ROOM = 65536;  // BUFFER - MIN_ROOM holds more than a message

  // Where the next read goes: at least MIN_ROOM bytes. A batch never covers it, so a
  // read may fill it while earlier batches are opened.
  std::span<std::uint8_t> room();
  // `n` bytes were read into room(); the messages they complete, if any.
  Batch take(std::size_t n);
  // The bytes that complete the message being read (or its length prefix, between
  // messages): a peer sends whole messages, so at least that many are bound to come.
  std::size_t wanted() const { return prefix_have_ < 2 ? 2 - prefix_have_ : need_; }

 private:
  std::shared_ptr<Bytes> current_, previous_;  // previous_: holds the start of the unfinished message
  std::size_t filled_ = 0;                     // bytes of current_ read into
  std::size_t start_ = 0;                      // where the unfinished message starts (in previous_ if set)
  std::size_t previous_end_ = 0;
  std::uint8_t prefix_[2] = {0, 0};
  std::size_t prefix_have_ = 0;
  std::size_t need_ = 0;  // bytes of the current message's body still to come
};

// Appends the plaintext of each message of the batch in turn, with the run's nonces; stops
// at the first that fails to open and returns how many opened (their plaintext stays in out).
std::size_t open_messages(const CipherRun& run, const MessageSplitter::Batch& batch, Bytes& out);
// The plaintext bytes of a batch whose messages all open.
std::size_t plaintext_size(const MessageSplitter::Batch& batch);
// The same into out, which must hold plaintext_size(batch) bytes: what opened is at its
// start, and the bytes past it are left as they were.
struct OpenedRun {
  std::size_t messages = 0;
  std::size_t bytes = 0;
};
OpenedRun open_messages(const CipherRun& run, const MessageSplitter::Batch& batch, std::span<std::uint8_t> out);

}  // namespace vantor::noise
