// The Noise framework against the published cacophony vectors: every handshake and
// transport message must come out byte for byte, on both sides.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "noise/framework.hpp"
#include "util/encoding.hpp"

namespace vantor::noise::fw {
namespace {

// A missing file is recorded as a failure and yields a null document. The caller's check for
// "vectors" then fails and stops the test before anything is indexed.
nlohmann::json load_vectors() {
  std::ifstream in(std::string(VANTOR_TESTDATA_DIR) + "/noise-ik-xx-25519-chachapoly-blake2s.json");
  if (!in) ADD_FAILURE() << "vector file missing under " << VANTOR_TESTDATA_DIR;
  return in ? nlohmann::json::parse(in) : nlohmann::json{};
}

// EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value; bad
// hex fails the test but goes on with empty bytes.
Bytes hex(const nlohmann::json& v) {
  auto b = hex_decode(v.get<std::string>());
  EXPECT_TRUE(b.has_value());
  return b.value_or(Bytes{});
}

Key32 key(const nlohmann::json& v) { return Key32(hex(v)); }

TEST(NoiseVectors, ReproducesHandshakeAndTransportMessages) {
  auto doc = load_vectors();
  ASSERT_TRUE(doc.contains("vectors"));
  int seen = 0;
  for (const auto& v : doc["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const bool ik = v["pattern"] == "IK";
    const PatternKind kind = ik ? PatternKind::IK : PatternKind::XX;
    Key32 is = key(v["init_static"]), ie = key(v["init_ephemeral"]);
    Key32 rs = key(v["resp_static"]), re = key(v["resp_ephemeral"]);
    Bytes iprol = hex(v["init_prologue"]), rprol = hex(v["resp_prologue"]);

    // The ephemeral keys come from the vector instead of being random; without that the messages
    // could not match byte for byte.
    HandshakeState::Params ip{kind, true, iprol, &is, std::nullopt, &ie};
    // In IK the initiator must know the responder's static key before message 1; in XX it learns
    // that key during the handshake.
    if (ik) {
      Bytes remote = hex(v["init_remote_static"]);
      Public32 r{};
      std::copy(remote.begin(), remote.end(), r.begin());
      ip.remote_static = r;
    }
    HandshakeState::Params rp{kind, false, rprol, &rs, std::nullopt, &re};
    auto init = HandshakeState::create(ip);
    auto resp = HandshakeState::create(rp);
    ASSERT_TRUE(init && resp);

    CipherState i_send, i_recv, r_send, r_recv;
    const auto& msgs = v["messages"];
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      SCOPED_TRACE(i);
      Bytes payload = hex(msgs[i]["payload"]);
      Bytes want = hex(msgs[i]["ciphertext"]);
      // Turns alternate through the whole list, across the end of the handshake. IK has two
      // handshake messages, so index 2 is the initiator's first transport message; XX has three,
      // so index 3 is the responder's.
      const bool from_initiator = i % 2 == 0;
      if (!init->finished()) {
        auto& writer = from_initiator ? *init : *resp;
        auto& reader = from_initiator ? *resp : *init;
        Bytes wire;
        ASSERT_TRUE(writer.write_message(payload, wire));
        EXPECT_EQ(hex_encode(wire), hex_encode(want));
        Bytes got;
        ASSERT_TRUE(reader.read_message(wire, got));
        EXPECT_EQ(got, payload);
        if (init->finished()) {
          ASSERT_TRUE(resp->finished());
          EXPECT_EQ(init->handshake_hash(), resp->handshake_hash());
          ASSERT_TRUE(init->split(i_send, i_recv));
          // The first cipher from split carries initiator to responder, so the responder passes
          // its receiving state first. Swapped arguments would leave both sides with keys that do
          // not pair up.
          ASSERT_TRUE(resp->split(r_recv, r_send));
        }
      } else {
        auto& send = from_initiator ? i_send : r_send;
        auto& recv = from_initiator ? r_recv : i_recv;
        // Each transport message is 16 bytes longer than its payload, for the authentication tag.
        Bytes wire(payload.size() + 16);
        ASSERT_TRUE(send.encrypt_with_ad({}, payload, wire.data()));
        EXPECT_EQ(hex_encode(wire), hex_encode(want));
        Bytes got(wire.size() - 16);
        ASSERT_TRUE(recv.decrypt_with_ad({}, wire, got.data()));
        EXPECT_EQ(got, payload);
      }
    }
    ++seen;
  }
  // Guards against a vector file with entries missing: with an empty list the loop would check
  // nothing and still pass.
  EXPECT_EQ(seen, 2);
}

TEST(NoiseFramework, TamperedHandshakeMessageIsRefused) {
  Key32 a(Bytes(32, 1)), b(Bytes(32, 2));
  Public32 b_pub{};
  ASSERT_TRUE(prim::x25519_public(b.reveal(), b_pub));
  auto init = HandshakeState::create({PatternKind::IK, true, {}, &a, b_pub, nullptr});
  auto resp = HandshakeState::create({PatternKind::IK, false, {}, &b, std::nullopt, nullptr});
  ASSERT_TRUE(init && resp);
  Bytes m1, payload;
  ASSERT_TRUE(init->write_message({}, m1));
  // With an empty payload the last 16 bytes of message 1 are the payload's tag, so this flips a
  // tag bit.
  m1.back() ^= 1;
  EXPECT_FALSE(resp->read_message(m1, payload));
}

TEST(NoiseFramework, CipherStateRefusesExhaustedNonce) {
  CipherState cs;
  Key32 k(Bytes(32, 7));
  cs.initialize_key(k.reveal());
  cs.set_nonce(UINT64_MAX);
  std::uint8_t out[16];
  EXPECT_FALSE(cs.encrypt_with_ad({}, {}, out));
  // The highest nonce is reserved by Noise. The one below it works once; that use moves the
  // counter to the reserved value, so the next call is refused.
  cs.set_nonce(UINT64_MAX - 1);
  EXPECT_TRUE(cs.encrypt_with_ad({}, {}, out));
  EXPECT_FALSE(cs.encrypt_with_ad({}, {}, out));
}

}  // namespace
}  // namespace vantor::noise::fw
