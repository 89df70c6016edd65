#include <gtest/gtest.h>

#include "protocol/session_frame.hpp"
#include "support.hpp"

using namespace vantor;
using namespace vantor::protocol;
using namespace vantor::protocol::session;
using namespace vantor::protocol::session::test;

namespace {

// A marker no ordinary buffer holds by chance (plain ASCII, so it can be a text too).
const Bytes MARK = to_bytes("#q7SECRET-MARK7q#");

Bytes marked(std::size_t n) {
  Bytes b(n, 0x33);
  std::copy(MARK.begin(), MARK.end(), b.begin());
  return b;
}
Secret32 marked_secret() { return Secret32(marked(32)); }
RelayConfig marked_relay() { return RelayConfig{"wss://relay.example", SecretBytes(marked(40))}; }

// Whether encoding the message gave back to the heap a block that still held the mark.
bool encoding_leaves_mark(const Message& m) {
  Result<Bytes, FrameError> frame = Bytes{};
  FreedPatternWatch watch(MARK);
  frame = encode_message(m, 0, false);
  watch.disarm();
  EXPECT_TRUE(frame);
  return watch.seen();
}

TEST(SessionSecrets, EncodingTreesOfSecretMessagesAreWiped) {
  PairingProof proof;
  proof.proof = marked_secret();
  proof.name = "phone";
  EXPECT_FALSE(encoding_leaves_mark(proof));

  PairingSecrets secrets;
  secrets.discovery_secret = marked_secret();
  secrets.rendezvous_key = marked_secret();
  secrets.relay = marked_relay();
  EXPECT_FALSE(encoding_leaves_mark(std::move(secrets)));

  SecretsUpdate update;
  update.discovery_secret = marked_secret();
  update.relay = marked_relay();
  EXPECT_FALSE(encoding_leaves_mark(std::move(update)));

  // The same bytes in a message that carries no secret are freed as they are: the
  // watch does see an unwiped tree.
  SasReveal reveal;
  std::copy(MARK.begin(), MARK.end(), reveal.value.begin());
  EXPECT_TRUE(encoding_leaves_mark(reveal));
}

// Whether decoding the frame and dropping the message freed a block holding the mark.
enum class Outcome { decoded, refused };
bool decoding_leaves_mark(const Bytes& frame, Outcome want = Outcome::decoded) {
  FreedPatternWatch watch(MARK);
  {
    auto r = decode_frame(frame, 65536);
    EXPECT_EQ(bool(r), want == Outcome::decoded);
  }
  watch.disarm();
  return watch.seen();
}

Bytes frame_with(std::uint8_t type, Value payload) {
  Bytes body = cbor::to_bytes(payload);
  Bytes out{type, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(SessionSecrets, DecodedSecretsAreWipedOnRelease) {
  Value relay = M(KV{1, T("wss://relay.example")}, KV{2, Value::from_bytes(marked(40))});
  Value more_relay = cbor::clone_value(relay);
  EXPECT_FALSE(decoding_leaves_mark(frame_with(
      PAIRING_SECRETS, M(KV{1, Value::from_bytes(marked(32))}, KV{2, Value::from_bytes(marked(32))}, KV{3, std::move(relay)}))));
  EXPECT_FALSE(decoding_leaves_mark(frame_with(SECRETS_UPDATE, M(KV{1, U(1)}, KV{3, std::move(more_relay)}))));
  EXPECT_FALSE(decoding_leaves_mark(frame_with(MSG_PAIRING_PROOF, M(KV{1, Value::from_bytes(marked(32))}, KV{2, T("p")}))));
  // Refused halfway: what was taken and what was left are wiped alike.
  EXPECT_FALSE(decoding_leaves_mark(frame_with(
      PAIRING_SECRETS, M(KV{1, Value::from_bytes(marked(32))}, KV{3, T("not a map")}, KV{4, Value::from_bytes(marked(20))})),
      Outcome::refused));
  // Control: clipboard text is freed as it is.
  EXPECT_TRUE(decoding_leaves_mark(frame_with(
      MSG_CLIPBOARD_ITEM, M(KV{1, Bn(16)}, KV{2, U(1)}, KV{3, Bn(32)}, KV{4, Value::from_text(std::string(MARK.begin(), MARK.end()))}))));
}

TEST(SessionSecrets, ReceiveBufferNeverFreesPlaintext) {
  Bytes chunk = marked(64);
  {
    FreedPatternWatch watch(MARK);
    {
      RecvBuffer buf;
      // A header that reserves nothing, so every chunk grows the buffer the ordinary way.
      Bytes bad_header{MSG_PING, 2, 0, 0, 0, 0, 0, 0, 0, 0};
      reserve_frame(buf, bad_header);
      for (int i = 0; i < 20; ++i) reserve_frame(buf, chunk);
      ASSERT_GT(buf.size(), 1000u);
    }
    watch.disarm();
    EXPECT_FALSE(watch.seen());
  }
  {
    // Control: a plain vector growing the same way does free the mark.
    FreedPatternWatch watch(MARK);
    {
      Bytes plain;
      for (int i = 0; i < 20; ++i) plain.insert(plain.end(), chunk.begin(), chunk.end());
    }
    watch.disarm();
    EXPECT_TRUE(watch.seen());
  }
}

}  // namespace
