#pragma once
// The Noise protocol framework for the two patterns we use (IK and XX) with the
// 25519 / ChaChaPoly / BLAKE2s suite: CipherState, SymmetricState and HandshakeState
// as the framework defines them. It knows nothing of our prologue or payload rules;
// noise/noise.hpp adds those on top.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "noise/primitives.hpp"
#include "util/bytes.hpp"

namespace vantor::noise::fw {

using Key32 = SecretArray<32>;
using Public32 = std::array<std::uint8_t, 32>;

class CipherState {
 public:
  void initialize_key(prim::In32 key);
  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return n_; }
  void set_nonce(std::uint64_t n) { n_ = n; }
  // Writes pt.size() (+16 with a key) bytes to out and advances the nonce. Fails when
  // the nonce is exhausted (2^64-1 is reserved) or the primitive fails.
  bool encrypt_with_ad(ByteView ad, ByteView pt, std::uint8_t* out);
  // Writes ct.size() (-16 with a key) bytes to out; the nonce advances only on success.
  bool decrypt_with_ad(ByteView ad, ByteView ct, std::uint8_t* out);
  std::size_t overhead() const { return has_key_ ? prim::TAGLEN : 0; }
  // Takes `count` nonces at once for messages sealed or opened elsewhere, in the order
  // taken; false without a key or when the run would reach the reserved last nonce.
  bool reserve(std::uint64_t count, std::uint64_t& first);
  const Key32& key() const { return k_; }

 private:
  Key32 k_;
  bool has_key_ = false;
  std::uint64_t n_ = 0;
};

class SymmetricState {
 public:
  bool initialize(std::string_view protocol_name);
  bool mix_key(ByteView ikm);
  bool mix_hash(ByteView data);
  // Appends the (encrypted) bytes to out.
  bool encrypt_and_hash(ByteView pt, Bytes& out);
  // Writes the plaintext to out (resized to its length).
  bool decrypt_and_hash(ByteView ct, Bytes& out);
  bool split(CipherState& c1, CipherState& c2) const;
  const Public32& handshake_hash() const { return h_; }
  bool has_key() const { return cs_.has_key(); }

 private:
  CipherState cs_;
  Key32 ck_;
  Public32 h_{};
};

enum class PatternKind : std::uint8_t { IK, XX };

class HandshakeState {
 public:
  struct Params {
    PatternKind pattern = PatternKind::IK;
    bool initiator = true;
    ByteView prologue;
    const Key32* local_static = nullptr;               // required by both patterns
    std::optional<Public32> remote_static;             // IK initiator only
    const Key32* fixed_ephemeral = nullptr;            // tests only; otherwise fresh
  };
  // Fails when a required key is missing or a key is unusable.
  static std::optional<HandshakeState> create(const Params& p);

  // Appends one handshake message carrying payload to out. On failure out is cut back.
  bool write_message(ByteView payload, Bytes& out);
  // Reads one handshake message; payload receives the decrypted payload.
  bool read_message(ByteView message, Bytes& payload);

  std::size_t message_count() const { return pattern_ == PatternKind::IK ? 2 : 3; }
  std::size_t messages_done() const { return index_; }
  bool finished() const { return index_ == message_count(); }
  const std::optional<Public32>& remote_static() const { return rs_; }
  const Public32& handshake_hash() const { return ss_.handshake_hash(); }
  // The transport cipher states, as (initiator's sending, responder's sending).
  bool split(CipherState& c1, CipherState& c2) const { return ss_.split(c1, c2); }
  bool initiator() const { return initiator_; }
  PatternKind pattern() const { return pattern_; }

 private:
  HandshakeState() = default;
  bool dh_mix(const Key32& priv, const Public32& pub);
  bool new_ephemeral();

  SymmetricState ss_;
  PatternKind pattern_ = PatternKind::IK;
  bool initiator_ = true;
  Key32 s_;
  Public32 s_pub_{};
  Key32 e_;
  Public32 e_pub_{};
  bool has_e_ = false;
  std::optional<Key32> fixed_e_;
  std::optional<Public32> rs_;
  std::optional<Public32> re_;
  std::size_t index_ = 0;
};

}  // namespace vantor::noise::fw
