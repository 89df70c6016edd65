/*
 * Runs a Noise handshake from a table listing, for each message, which keys to send and which
 * Diffie-Hellman results to mix. HandshakeState walks the tokens, SymmetricState folds them into a
 * chaining key and a running hash, and CipherState seals with the newest key and a counting nonce.
 * Both sides must take the same steps in the same order, because the hash is the associated data
 * of the next sealed field. After create the sides alternate writing and reading, and split
 * derives the transport ciphers. A failed message can leave hash and keys moved on, so the
 * handshake cannot be resumed.
 */
#include "noise/framework.hpp"

#include "crypto/x25519.hpp"

#include <algorithm>
#include <limits>

namespace vantor::noise::fw {
namespace {

constexpr std::size_t MAX_MESSAGE = 65535;

// In the two-letter mixing tokens the first letter names the initiator's key and the second the
// responder's, so for es and se each role combines a different private key with a different public
// one.
enum class Token : std::uint8_t { e, s, ee, es, se, ss };

struct MessagePattern {
  const Token* tokens;
  std::size_t count;
};

// es comes before s so that a cipher key exists when the static key is sent: with an empty payload
// the message is 32 + (32 + 16) + 16 = 96 bytes.
constexpr Token IK0[] = {Token::e, Token::es, Token::s, Token::ss};
constexpr Token IK1[] = {Token::e, Token::ee, Token::se};
constexpr Token XX0[] = {Token::e};
constexpr Token XX1[] = {Token::e, Token::ee, Token::s, Token::es};
constexpr Token XX2[] = {Token::s, Token::se};

MessagePattern message_pattern(PatternKind p, std::size_t index) {
  if (p == PatternKind::IK) {
    if (index == 0) return {IK0, std::size(IK0)};
    return {IK1, std::size(IK1)};
  }
  if (index == 0) return {XX0, std::size(XX0)};
  if (index == 1) return {XX1, std::size(XX1)};
  return {XX2, std::size(XX2)};
}

std::string_view protocol_name(PatternKind p) {
  return p == PatternKind::IK ? "Noise_IK_25519_ChaChaPoly_BLAKE2s" : "Noise_XX_25519_ChaChaPoly_BLAKE2s";
}

}  // namespace

// ---- CipherState ----

void CipherState::initialize_key(prim::In32 key) {
  std::copy(key.begin(), key.end(), k_.reveal_mut().begin());
  has_key_ = true;
  // The nonce restarts at 0, which is allowed only because the key is new; loading a key already
  // used would repeat nonces.
  n_ = 0;
}

bool CipherState::encrypt_with_ad(ByteView ad, ByteView pt, std::uint8_t* out) {
  // Before the first key, bytes pass through in the clear and no nonce is spent; out may be the
  // same address as pt.
  if (!has_key_) {
    if (!pt.empty() && out != pt.data()) std::copy(pt.begin(), pt.end(), out);
    return true;
  }
  if (n_ == std::numeric_limits<std::uint64_t>::max()) return false;
  if (!prim::seal(k_.reveal(), n_, ad, pt, out)) return false;
  ++n_;
  return true;
}

bool CipherState::reserve(std::uint64_t count, std::uint64_t& first) {
  constexpr std::uint64_t LAST = std::numeric_limits<std::uint64_t>::max();
  // A run may end right at the reserved value: with n_ two below LAST, count 2 is granted and 3 is
  // refused. Comparing with LAST - n_ avoids the overflow that n_ + count could have.
  if (!has_key_ || count > LAST - n_) return false;
  first = n_;
  n_ += count;
  return true;
}

bool CipherState::decrypt_with_ad(ByteView ad, ByteView ct, std::uint8_t* out) {
  if (!has_key_) {
    if (!ct.empty() && out != ct.data()) std::copy(ct.begin(), ct.end(), out);
    return true;
  }
  if (n_ == std::numeric_limits<std::uint64_t>::max()) return false;
  if (!prim::open(k_.reveal(), n_, ad, ct, out)) return false;
  ++n_;
  return true;
}

// ---- SymmetricState ----

bool SymmetricState::initialize(std::string_view name) {
  auto bytes = as_bytes(name);
  // Both protocol names above are 33 bytes, one more than the 32-byte hash, so they are hashed; a
  // name that fits would be padded with zeros instead.
  if (bytes.size() <= prim::HASHLEN) {
    h_.fill(0);
    std::copy(bytes.begin(), bytes.end(), h_.begin());
  } else if (!prim::blake2s({bytes}, h_)) {
    return false;
  }
  std::copy(h_.begin(), h_.end(), ck_.reveal_mut().begin());
  cs_ = CipherState{};
  return true;
}

bool SymmetricState::mix_key(ByteView ikm) {
  // The new keys go into temporaries because ck_ is an input of the same call; a failure leaves
  // the state unchanged.
  Key32 ck, temp_k;
  if (!prim::hkdf2(ck_.reveal(), ikm, ck.reveal_mut(), temp_k.reveal_mut())) return false;
  ck_ = ck;
  cs_.initialize_key(temp_k.reveal());
  return true;
}

bool SymmetricState::mix_hash(ByteView data) {
  Public32 next{};
  if (!prim::blake2s({ByteView(h_), data}, next)) return false;
  h_ = next;
  return true;
}

bool SymmetricState::encrypt_and_hash(ByteView pt, Bytes& out) {
  const std::size_t at = out.size();
  out.resize(at + pt.size() + cs_.overhead());
  // Seal first, hash second: the old hash is the associated data, and the new hash covers the
  // ciphertext, which the reader can hash as well.
  if (!cs_.encrypt_with_ad(h_, pt, out.data() + at) ||
      !mix_hash(ByteView(out.data() + at, out.size() - at))) {
    secure_zero(out.data() + at, out.size() - at);
    out.resize(at);
    return false;
  }
  return true;
}

bool SymmetricState::decrypt_and_hash(ByteView ct, Bytes& out) {
  const std::size_t overhead = cs_.overhead();
  if (ct.size() < overhead) return false;
  wipe(out);
  out.resize(ct.size() - overhead);
  // The hash input is the ciphertext, taken before decrypting moves h on.
  Public32 next{};
  if (!prim::blake2s({ByteView(h_), ct}, next) || !cs_.decrypt_with_ad(h_, ct, out.data())) {
    wipe(out);
    return false;
  }
  h_ = next;
  return true;
}

bool SymmetricState::split(CipherState& c1, CipherState& c2) const {
  Key32 k1, k2;
  // Reads the chaining key without changing it, so a second call yields the same keys with nonces
  // back at 0; take the result once.
  if (!prim::hkdf2(ck_.reveal(), {}, k1.reveal_mut(), k2.reveal_mut())) return false;
  c1.initialize_key(k1.reveal());
  c2.initialize_key(k2.reveal());
  return true;
}

// ---- HandshakeState ----

std::optional<HandshakeState> HandshakeState::create(const Params& p) {
  if (p.local_static == nullptr) return std::nullopt;
  if (p.pattern == PatternKind::IK && p.initiator && !p.remote_static) return std::nullopt;
  HandshakeState hs;
  hs.pattern_ = p.pattern;
  hs.initiator_ = p.initiator;
  hs.s_ = *p.local_static;
  auto own = crypto::x25519_keypair(hs.s_);
  if (!own) return std::nullopt;
  hs.s_pub_ = own->public_key;
  // Only the IK initiator knows the responder's key in advance; a key handed to any
  // other role would be ignored by the pattern, so it is refused instead.
  if (p.remote_static) {
    if (!(p.pattern == PatternKind::IK && p.initiator)) return std::nullopt;
    hs.rs_ = p.remote_static;
  }
  if (p.fixed_ephemeral) hs.fixed_e_ = *p.fixed_ephemeral;
  // The prologue is hashed but not sent, so sides that disagree on it fail at the first sealed
  // field.
  if (!hs.ss_.initialize(protocol_name(p.pattern)) || !hs.ss_.mix_hash(p.prologue)) return std::nullopt;
  if (p.pattern == PatternKind::IK) {
    // Pre-message: the responder's static key.
    const Public32& rs = p.initiator ? *hs.rs_ : hs.s_pub_;
    if (!hs.ss_.mix_hash(rs)) return std::nullopt;
  }
  return hs;
}

bool HandshakeState::new_ephemeral() {
  if (fixed_e_) {
    e_ = *fixed_e_;
  } else if (!prim::random_bytes(e_.reveal_mut())) {
    return false;
  }
  auto pair = crypto::x25519_keypair(e_);
  has_e_ = pair.has_value();
  if (has_e_) e_pub_ = pair->public_key;
  return has_e_;
}

bool HandshakeState::dh_mix(const Key32& priv, const Public32& pub) {
  Key32 shared;
  if (!prim::x25519(priv.reveal(), pub, shared.reveal_mut())) return false;
  return ss_.mix_key(shared.reveal());
}

bool HandshakeState::write_message(ByteView payload, Bytes& out) {
  // Even messages belong to the initiator, odd ones to the responder.
  if (finished() || (index_ % 2 == 0) != initiator_) return false;
  const std::size_t start = out.size();
  // Only the output is taken back; keys and hashes already mixed stay as they are.
  auto fail = [&] {
    secure_zero(out.data() + start, out.size() - start);
    out.resize(start);
    return false;
  };
  auto mp = message_pattern(pattern_, index_);
  for (std::size_t i = 0; i < mp.count; ++i) {
    bool ok = true;
    switch (mp.tokens[i]) {
      case Token::e:
        ok = new_ephemeral() && ss_.mix_hash(e_pub_);
        if (ok) out.insert(out.end(), e_pub_.begin(), e_pub_.end());
        break;
      case Token::s: ok = ss_.encrypt_and_hash(s_pub_, out); break;
      case Token::ee: ok = re_ && dh_mix(e_, *re_); break;
      case Token::es: ok = initiator_ ? (rs_ && dh_mix(e_, *rs_)) : (re_ && dh_mix(s_, *re_)); break;
      case Token::se: ok = initiator_ ? (re_ && dh_mix(s_, *re_)) : (rs_ && dh_mix(e_, *rs_)); break;
      case Token::ss: ok = rs_ && dh_mix(s_, *rs_); break;
    }
    if (!ok) return fail();
  }
  if (!ss_.encrypt_and_hash(payload, out) || out.size() - start > MAX_MESSAGE) return fail();
  ++index_;
  return true;
}

bool HandshakeState::read_message(ByteView message, Bytes& payload) {
  if (finished() || (index_ % 2 == 0) == initiator_ || message.size() > MAX_MESSAGE) return false;
  auto mp = message_pattern(pattern_, index_);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < mp.count; ++i) {
    bool ok = true;
    switch (mp.tokens[i]) {
      case Token::e: {
        // pos moves only after such a check, so the subtraction cannot wrap.
        if (message.size() - pos < prim::DHLEN) return false;
        Public32 re{};
        std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(pos), prim::DHLEN, re.begin());
        pos += prim::DHLEN;
        re_ = re;
        ok = ss_.mix_hash(re);
        break;
      }
      case Token::s: {
        // This is 48 bytes once a key exists, which holds for each s in the tables here.
        const std::size_t len = prim::DHLEN + (ss_.has_key() ? prim::TAGLEN : 0);
        if (message.size() - pos < len) return false;
        Bytes key;
        ok = ss_.decrypt_and_hash(message.subspan(pos, len), key) && key.size() == prim::DHLEN;
        pos += len;
        if (ok) {
          Public32 rs{};
          std::copy(key.begin(), key.end(), rs.begin());
          rs_ = rs;
        }
        break;
      }
      case Token::ee: ok = re_ && dh_mix(e_, *re_); break;
      case Token::es: ok = initiator_ ? (rs_ && dh_mix(e_, *rs_)) : (re_ && dh_mix(s_, *re_)); break;
      case Token::se: ok = initiator_ ? (re_ && dh_mix(s_, *re_)) : (rs_ && dh_mix(e_, *rs_)); break;
      case Token::ss: ok = rs_ && dh_mix(s_, *rs_); break;
    }
    if (!ok) return false;
  }
  // What remains is the payload; index_ moves on only once it has opened.
  if (!ss_.decrypt_and_hash(message.subspan(pos), payload)) return false;
  ++index_;
  return true;
}

}  // namespace vantor::noise::fw
