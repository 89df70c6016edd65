/*
 * Builds X25519, BLAKE2s, HMAC, HKDF and ChaCha20-Poly1305 from OpenSSL EVP calls and reads
 * randomness from the kernel. The hashing is layered: hkdf2 and hkdf3 chain calls to hmac_blake2s,
 * which ends with an outer pass through blake2s. The one-shot seal and open set up a context per
 * message, while AeadRun keeps one context per direction and changes just the nonce; both get
 * their nonce bytes from make_nonce. Nothing here remembers which nonces were used, so the caller
 * must not seal twice with one nonce under the same key.
 */
#include "noise/primitives.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>

namespace vantor::noise::prim {
namespace {

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Shifts rather than a memory copy keep the layout independent of the machine's byte order: n =
// 258 (0x0102) gives four zero bytes, then 02 01 and six more zeros.
void make_nonce(std::uint64_t n, std::uint8_t (&iv)[12]) {
  for (int i = 0; i < 4; ++i) iv[i] = 0;
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

// The EVP update calls take an int length, so a larger size would be mangled by the casts further
// down.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

bool x25519_public(In32 priv, Out32 pub) {
  Pkey key{EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size())};
  if (!key) return false;
  // len goes in as the room available and comes back as the bytes written, hence the second check.
  std::size_t len = pub.size();
  return EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) == 1 && len == pub.size();
}

bool x25519(In32 priv, In32 pub, Out32 shared) {
  Pkey own{EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size())};
  Pkey peer{EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size())};
  if (!own || !peer) return false;
  PkeyCtx ctx{EVP_PKEY_CTX_new(own.get(), nullptr)};
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    return false;
  std::size_t len = shared.size();
  // OpenSSL refuses an all-zero result itself; the check below keeps that true
  // whatever the library version.
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    secure_zero(shared.data(), shared.size());
    return false;
  }
  // The OR of all bytes is zero only when each byte is zero, and the loop has no early exit that
  // depends on the secret.
  std::uint8_t acc = 0;
  for (auto b : shared) acc |= b;
  if (acc == 0) return false;
  return true;
}

bool blake2s(std::initializer_list<ByteView> parts, Out32 out) {
  MdCtx ctx{EVP_MD_CTX_new()};
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) != 1) return false;
  for (auto p : parts)
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return false;
  unsigned int len = 0;
  return EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
}

bool hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts, Out32 out) {
  // HMAC would hash a longer key first; that case is refused instead. hkdf2 and hkdf3 pass 32-byte
  // keys.
  if (key.size() > BLOCKLEN) return false;
  std::array<std::uint8_t, BLOCKLEN> ipad{}, opad{};
  std::array<std::uint8_t, HASHLEN> inner{};
  for (std::size_t i = 0; i < BLOCKLEN; ++i) {
    // A short key is padded with zeros to the block, so with 32 bytes of key the upper half of
    // ipad is all 0x36 and that of opad all 0x5c.
    std::uint8_t k = i < key.size() ? key[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  bool ok = false;
  {
    MdCtx ctx{EVP_MD_CTX_new()};
    ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), ipad.data(), ipad.size()) == 1;
    for (auto p : parts)
      if (ok && !p.empty()) ok = EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), inner.data(), &len) == 1 && len == inner.size();
  }
  // The outer pass covers 64 bytes of opad and the 32-byte inner digest.
  ok = ok && blake2s({ByteView(opad), ByteView(inner)}, out);
  // Each pad is the key XORed with a constant, so either one left on the stack would reveal the
  // key.
  secure_zero(ipad.data(), ipad.size());
  secure_zero(opad.data(), opad.size());
  secure_zero(inner.data(), inner.size());
  if (!ok) secure_zero(out.data(), out.size());
  return ok;
}

// ck and ikm are last read before out1 is written, so out1 may reuse their storage. out1 is then
// input to out2, so the outputs must not overlap. On false out1 may already be filled; neither
// output may be used.
bool hkdf2(In32 ck, ByteView ikm, Out32 out1, Out32 out2) {
  std::array<std::uint8_t, HASHLEN> temp{};
  static constexpr std::uint8_t one[1] = {0x01}, two[1] = {0x02};
  bool ok = hmac_blake2s(ck, {ikm}, temp) && hmac_blake2s(temp, {ByteView(one)}, out1) &&
            hmac_blake2s(temp, {ByteView(out1.data(), out1.size()), ByteView(two)}, out2);
  secure_zero(temp.data(), temp.size());
  return ok;
}

// Extends the same chain by one step, so out1 and out2 equal those of hkdf2 for the same inputs.
bool hkdf3(In32 ck, ByteView ikm, Out32 out1, Out32 out2, Out32 out3) {
  std::array<std::uint8_t, HASHLEN> temp{};
  static constexpr std::uint8_t one[1] = {0x01}, two[1] = {0x02}, three[1] = {0x03};
  bool ok = hmac_blake2s(ck, {ikm}, temp) && hmac_blake2s(temp, {ByteView(one)}, out1) &&
            hmac_blake2s(temp, {ByteView(out1.data(), out1.size()), ByteView(two)}, out2) &&
            hmac_blake2s(temp, {ByteView(out2.data(), out2.size()), ByteView(three)}, out3);
  secure_zero(temp.data(), temp.size());
  return ok;
}

bool seal(In32 key, std::uint64_t nonce, ByteView ad, ByteView pt, std::uint8_t* out) {
  if (!fits_int(pt.size()) || !fits_int(ad.size())) return false;
  CipherCtx ctx{EVP_CIPHER_CTX_new()};
  std::uint8_t iv[12];
  make_nonce(nonce, iv);
  int len = 0;
  // Order matters: the cipher must be chosen before its nonce length is set, and the length before
  // the nonce is loaded.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv) != 1)
    return false;
  // A null output pointer marks the input as associated data, which is authenticated but not
  // encrypted.
  if (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  if (!pt.empty() &&
      (EVP_EncryptUpdate(ctx.get(), out, &len, pt.data(), static_cast<int>(pt.size())) != 1 ||
       static_cast<std::size_t>(len) != pt.size()))
    return false;
  // Final adds no bytes for this stream cipher but completes the tag, which can be read only
  // afterwards. For 5 bytes of plaintext the tag fills out[5] to out[20].
  if (EVP_EncryptFinal_ex(ctx.get(), out + pt.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, TAGLEN, out + pt.size()) == 1;
}

// When out is the start of ct, a failed decryption wipes the ciphertext too, so the buffer cannot
// be tried again.
bool open(In32 key, std::uint64_t nonce, ByteView ad, ByteView ct, std::uint8_t* out) {
  if (ct.size() < TAGLEN || !fits_int(ct.size()) || !fits_int(ad.size())) return false;
  const std::size_t n = ct.size() - TAGLEN;
  std::uint8_t tag[TAGLEN];
  for (std::size_t i = 0; i < TAGLEN; ++i) tag[i] = ct[n + i];
  CipherCtx ctx{EVP_CIPHER_CTX_new()};
  std::uint8_t iv[12];
  make_nonce(nonce, iv);
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, TAGLEN, tag) == 1;
  if (ok && !ad.empty()) ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && n > 0)
    ok = EVP_DecryptUpdate(ctx.get(), out, &len, ct.data(), static_cast<int>(n)) == 1 &&
         static_cast<std::size_t>(len) == n;
  // The tag is compared here, after the plaintext was written to out; until this succeeds those
  // bytes are unauthenticated.
  if (ok) ok = EVP_DecryptFinal_ex(ctx.get(), out + n, &len) == 1;
  // Plaintext that failed authentication never leaves here.
  if (!ok && n > 0) secure_zero(out, n);
  return ok;
}

namespace {

// Fetched once: an implicit fetch on every init looks the cipher up in the provider
// tables under a lock.
const EVP_CIPHER* chacha_poly() {
  // A local static is initialised once even when threads arrive together. If the fetch fails, the
  // built-in cipher object serves instead.
  static const EVP_CIPHER* fetched = [] {
    const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return c ? c : EVP_chacha20_poly1305();
  }();
  return fetched;
}

}  // namespace

// ready is separate from c because setup can fail halfway; it then stays false and the next call
// repeats the setup on the same context.
struct AeadRun::Ctx {
  EVP_CIPHER_CTX* c = nullptr;
  bool ready = false;  // the cipher and key are set: each message only sets its nonce
};

AeadRun::AeadRun(In32 key) { std::copy(key.begin(), key.end(), key_.begin()); }

AeadRun::~AeadRun() {
  // Contexts are created on first use, so a run that only seals has no dec_, and the reverse.
  for (Ctx* x : {enc_, dec_}) {
    if (!x) continue;
    EVP_CIPHER_CTX_free(x->c);  // cleanses the key state it held
    delete x;
  }
  secure_zero(key_.data(), key_.size());
}

bool AeadRun::seal(std::uint64_t nonce, ByteView pt1, ByteView pt2, std::uint8_t* out) {
  // Each part is bounded first, so the sum cannot wrap.
  if (!fits_int(pt1.size()) || !fits_int(pt2.size()) || pt1.size() + pt2.size() > static_cast<std::size_t>(INT_MAX))
    return false;
  if (!enc_) enc_ = new Ctx{EVP_CIPHER_CTX_new()};
  if (!enc_->c) return false;
  if (!enc_->ready) {
    // The key is loaded without a nonce, since each message brings its own.
    if (EVP_EncryptInit_ex(enc_->c, chacha_poly(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(enc_->c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_EncryptInit_ex(enc_->c, nullptr, nullptr, key_.data(), nullptr) != 1)
      return false;
    enc_->ready = true;
  }
  std::uint8_t iv[12];
  make_nonce(nonce, iv);
  // A new nonce starts a new message under the key already set.
  if (EVP_EncryptInit_ex(enc_->c, nullptr, nullptr, nullptr, iv) != 1) return false;
  int len = 0;
  std::size_t done = 0;
  // Keystream and tag carry on across the parts: 10 and then 20 bytes give the same output as one
  // 30-byte plaintext, with the tag at out[30] to out[45].
  for (ByteView part : {pt1, pt2}) {
    if (part.empty()) continue;
    if (EVP_EncryptUpdate(enc_->c, out + done, &len, part.data(), static_cast<int>(part.size())) != 1 ||
        static_cast<std::size_t>(len) != part.size())
      return false;
    done += part.size();
  }
  if (EVP_EncryptFinal_ex(enc_->c, out + done, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(enc_->c, EVP_CTRL_AEAD_GET_TAG, TAGLEN, out + done) == 1;
}

bool AeadRun::open(std::uint64_t nonce, ByteView ct, std::uint8_t* out) {
  if (ct.size() < TAGLEN || !fits_int(ct.size())) return false;
  const std::size_t n = ct.size() - TAGLEN;
  if (!dec_) dec_ = new Ctx{EVP_CIPHER_CTX_new()};
  bool ok = dec_->c != nullptr;
  if (ok && !dec_->ready) {
    ok = EVP_DecryptInit_ex(dec_->c, chacha_poly(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(dec_->c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
         EVP_DecryptInit_ex(dec_->c, nullptr, nullptr, key_.data(), nullptr) == 1;
    dec_->ready = ok;
  }
  std::uint8_t iv[12];
  make_nonce(nonce, iv);
  std::uint8_t tag[TAGLEN];
  for (std::size_t i = 0; i < TAGLEN; ++i) tag[i] = ct[n + i];
  int len = 0;
  // Nonce and expected tag belong to one message, so both are set every time. A message that fails
  // to open leaves ready as it is, and the next starts afresh with its own nonce.
  ok = ok && EVP_DecryptInit_ex(dec_->c, nullptr, nullptr, nullptr, iv) == 1 &&
       EVP_CIPHER_CTX_ctrl(dec_->c, EVP_CTRL_AEAD_SET_TAG, TAGLEN, tag) == 1;
  if (ok && n > 0)
    ok = EVP_DecryptUpdate(dec_->c, out, &len, ct.data(), static_cast<int>(n)) == 1 &&
         static_cast<std::size_t>(len) == n;
  if (ok) ok = EVP_DecryptFinal_ex(dec_->c, out + n, &len) == 1;
  // Plaintext that failed authentication never leaves here.
  if (!ok && n > 0) secure_zero(out, n);
  return ok;
}

// getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop goes
// on until out is full. On false out may be partly filled and must not be used.
bool random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace vantor::noise::prim
