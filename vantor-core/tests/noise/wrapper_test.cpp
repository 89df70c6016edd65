// The Noise wrapper's rules on top of the framework: turns, payloads, poisoning,
// size limits, framing and reassembly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "noise/noise.hpp"

namespace vantor::noise {
namespace {

// Fixed keys, so runs differ only in their ephemeral keys; a different fill gives a different
// identity.
PrivateKey key_of(std::uint8_t fill) { return PrivateKey(Bytes(32, fill)); }

PublicKey public_of(const PrivateKey& k) {
  PublicKey p{};
  EXPECT_TRUE(prim::x25519_public(k.reveal(), p));
  return p;
}

// The keys are declared before the handshakes because members are initialised in that order and
// both handshakes are built from them. The initiator gets the public key of b up front, while the
// responder starts without knowing its peer.
struct IkPair {
  PrivateKey a = key_of(1), b = key_of(2);
  Handshake init = *new_handshake(Pattern::IK, Role::initiator, a, public_of(b));
  Handshake resp = *new_handshake(Pattern::IK, Role::responder, b, std::nullopt);

  // Plays both IK messages and returns the initiator's transport first, the responder's second. It
  // moves out of both handshakes, so it can be called once per pair.
  std::pair<Transport, Transport> finish() {
    auto m1 = init.write_message({});
    EXPECT_TRUE(m1);
    EXPECT_TRUE(resp.read_message(*m1));
    auto m2 = resp.write_message({});
    EXPECT_TRUE(m2);
    EXPECT_TRUE(init.read_message(*m2));
    auto ti = std::move(init).into_transport();
    auto tr = std::move(resp).into_transport();
    EXPECT_TRUE(ti && tr);
    return {std::move(*ti), std::move(*tr)};
  }
};

TEST(NoiseHandshake, IkMessageSizesAndKeysLearned) {
  IkPair p;
  EXPECT_EQ(p.resp.remote_static(), std::nullopt);
  auto m1 = p.init.write_message({});
  ASSERT_TRUE(m1);
  // 32 bytes of ephemeral key, 48 for the encrypted static key with its tag, and 16 for the tag of
  // the empty payload.
  EXPECT_EQ(m1->size(), 96u);
  ASSERT_TRUE(p.resp.read_message(*m1));
  // The initiator's static key travels inside message 1, so the responder knows its peer only
  // after reading it.
  EXPECT_EQ(p.resp.remote_static(), public_of(p.a));
  auto m2 = p.resp.write_message({});
  ASSERT_TRUE(m2);
  // The responder's static key is already known and is not sent, which leaves the ephemeral key
  // and one tag: 32 + 16.
  EXPECT_EQ(m2->size(), 48u);
  ASSERT_TRUE(p.init.read_message(*m2));
  auto ti = std::move(p.init).into_transport();
  auto tr = std::move(p.resp).into_transport();
  ASSERT_TRUE(ti && tr);
  EXPECT_EQ(ti->handshake_hash(), tr->handshake_hash());
  auto sealed = ti->encrypt(as_bytes("hello"));
  ASSERT_TRUE(sealed);
  auto opened = tr->decrypt(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(as_text(*opened), "hello");
}

TEST(NoiseHandshake, OutOfTurnLeavesStateUsable) {
  IkPair p;
  // The responder must read before it writes. The refusal changes nothing: the same object reads
  // message 1 and answers it further down.
  auto r = p.resp.write_message({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NoiseError::OutOfTurn);
  auto m1 = p.init.write_message({});
  ASSERT_TRUE(m1);
  auto again = p.init.write_message({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), NoiseError::OutOfTurn);
  EXPECT_FALSE(p.init.poisoned());
  ASSERT_TRUE(p.resp.read_message(*m1));
  auto m2 = p.resp.write_message({});
  ASSERT_TRUE(m2);
  ASSERT_TRUE(p.init.read_message(*m2));
  // IK ends after two messages, so a third write is out of turn although the initiator would be
  // next by alternation.
  auto third = p.init.write_message({});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), NoiseError::OutOfTurn);
}

TEST(NoiseHandshake, IkPayloadRefusedOnWriteAndPoisonsOnRead) {
  IkPair p;
  // A payload offered by the local caller is refused before any state changes, so the handshake
  // stays usable. The same payload arriving from a peer, below, ends the handshake.
  auto w = p.init.write_message(as_bytes("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), NoiseError::UnexpectedPayload);
  EXPECT_FALSE(p.init.poisoned());

  // A peer that ignores the rule: the raw framework writes a payload into message 1.
  PrivateKey a = key_of(3), b = key_of(4);
  // The prologue must equal the one the responder computes. With another one the read would end in
  // HandshakeFailed, and the payload rule would never be reached.
  auto pro = prologue(1, Pattern::IK);
  fw::HandshakeState::Params raw{fw::PatternKind::IK, true, ByteView(pro), &a, public_of(b), nullptr};
  auto rogue = fw::HandshakeState::create(raw);
  ASSERT_TRUE(rogue);
  Bytes m1;
  ASSERT_TRUE(rogue->write_message(as_bytes("x"), m1));
  auto resp = *new_handshake(Pattern::IK, Role::responder, b, std::nullopt);
  auto r = resp.read_message(m1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NoiseError::UnexpectedPayload);
  // It would now be the responder's turn, so the error can only come from the poisoning, not from
  // the order of messages.
  auto after = resp.write_message({});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), NoiseError::Poisoned);
}

TEST(NoiseHandshake, XxCarriesPayloadsOnlyInMessagesTwoAndThree) {
  PrivateKey a = key_of(5), b = key_of(6);
  auto init = *new_handshake(Pattern::XX, Role::initiator, a, std::nullopt);
  auto resp = *new_handshake(Pattern::XX, Role::responder, b, std::nullopt);
  auto bad = init.write_message(as_bytes("early"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), NoiseError::UnexpectedPayload);
  auto m1 = init.write_message({});
  ASSERT_TRUE(m1);
  // Message 1 of XX is the bare ephemeral key. No key has been agreed yet, so the empty payload
  // gets no tag.
  EXPECT_EQ(m1->size(), 32u);
  ASSERT_TRUE(resp.read_message(*m1));
  auto m2 = resp.write_message(as_bytes("two"));
  ASSERT_TRUE(m2);
  // 32 for the ephemeral key, 48 for the encrypted static key, 16 for the payload's tag, plus the
  // three bytes of "two".
  EXPECT_EQ(m2->size(), 96u + 3);
  // Each side learns the other's static key from the message that carries it: the initiator from
  // message 2, the responder from message 3.
  EXPECT_EQ(init.remote_static(), std::nullopt);
  auto p2 = init.read_message(*m2);
  ASSERT_TRUE(p2);
  EXPECT_EQ(init.remote_static(), public_of(b));
  EXPECT_EQ(as_text(*p2), "two");
  auto m3 = init.write_message(as_bytes("three"));
  ASSERT_TRUE(m3);
  // No new ephemeral key here: 48 for the encrypted static key, 16 for the tag, and the five bytes
  // of "three".
  EXPECT_EQ(m3->size(), 64u + 5);
  EXPECT_EQ(resp.remote_static(), std::nullopt);
  auto p3 = resp.read_message(*m3);
  ASSERT_TRUE(p3);
  EXPECT_EQ(as_text(*p3), "three");
  EXPECT_EQ(resp.remote_static(), public_of(a));
  EXPECT_TRUE(std::move(init).into_transport());
  EXPECT_TRUE(std::move(resp).into_transport());
}

TEST(NoiseHandshake, XxPayloadInFirstMessagePoisonsReader) {
  PrivateKey a = key_of(5), b = key_of(6);
  auto pro = prologue(1, Pattern::XX);
  auto rogue = fw::HandshakeState::create({fw::PatternKind::XX, true, ByteView(pro), &a, std::nullopt, nullptr});
  Bytes m1;
  // This payload travels in the clear, since XX has no key in message 1. The framework reads it
  // without error, so the refusal has to come from the wrapper's own rule.
  ASSERT_TRUE(rogue->write_message(as_bytes("p"), m1));
  auto resp = *new_handshake(Pattern::XX, Role::responder, b, std::nullopt);
  auto r = resp.read_message(m1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NoiseError::UnexpectedPayload);
  EXPECT_TRUE(resp.poisoned());
}

TEST(NoiseHandshake, OversizedMessagePoisons) {
  IkPair p;
  // One byte over the Noise limit of 65535. The size alone poisons the handshake, whatever the
  // bytes are.
  auto r = p.resp.read_message(Bytes(65536, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NoiseError::TooLarge);
  // 96 bytes is the proper length of an IK message 1, so the size check cannot be what refuses
  // this one.
  auto after = p.resp.read_message(Bytes(96, 0));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), NoiseError::Poisoned);
}

TEST(NoiseHandshake, TransportBeforeLastMessageIsUnfinished) {
  IkPair p;
  ASSERT_TRUE(p.init.write_message({}));
  // One of the two IK messages has been written, so there are no transport keys to hand over yet.
  auto t = std::move(p.init).into_transport();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), NoiseError::Unfinished);
}

TEST(NoiseHandshake, SetupRefusals) {
  PrivateKey a = key_of(1);
  // The IK initiator encrypts to the responder's static key from message 1 on, so a missing key is
  // refused at creation and not at the first write.
  auto no_peer = new_handshake(Pattern::IK, Role::initiator, a, std::nullopt);
  ASSERT_FALSE(no_peer);
  EXPECT_EQ(no_peer.error(), NoiseError::Setup);
}

TEST(NoiseHandshake, PrologueMismatchFailsAtFirstAuthenticatedMessage) {
  PrivateKey a = key_of(1), b = key_of(2);
  HandshakeOptions v2;
  // The version is part of the prologue, which both sides hash but never send. Setup therefore
  // succeeds on both, and the difference shows when the first tag is checked, which in IK is in
  // message 1.
  v2.protocol_major = 2;
  auto init = *new_handshake(Pattern::IK, Role::initiator, a, public_of(b), v2);
  auto resp = *new_handshake(Pattern::IK, Role::responder, b, std::nullopt);
  auto m1 = init.write_message({});
  ASSERT_TRUE(m1);
  auto r = resp.read_message(*m1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NoiseError::HandshakeFailed);
}

TEST(NoiseHandshake, WrongResponderKeyCannotReadFirstMessage) {
  PrivateKey a = key_of(1), b = key_of(2), c = key_of(3);
  auto init = *new_handshake(Pattern::IK, Role::initiator, a, public_of(b));
  // Message 1 is encrypted under a secret shared with the key of b. A responder holding c derives
  // another secret and cannot open even the initiator's static key.
  auto wrong = *new_handshake(Pattern::IK, Role::responder, c, std::nullopt);
  auto m1 = init.write_message({});
  auto r = wrong.read_message(*m1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NoiseError::HandshakeFailed);
}

TEST(NoiseHandshake, FixedEphemeralMakesMessagesRepeatable) {
  PrivateKey a = key_of(1), b = key_of(2);
  HandshakeOptions opts;
  // With the static keys and prologue equal, the ephemeral key is the one random input to message
  // 1. Pinning it makes two handshakes write the same bytes, and the third, left random, must
  // differ.
  opts.fixed_ephemeral = key_of(9);
  auto one = *new_handshake(Pattern::IK, Role::initiator, a, public_of(b), opts);
  auto two = *new_handshake(Pattern::IK, Role::initiator, a, public_of(b), opts);
  auto fresh = *new_handshake(Pattern::IK, Role::initiator, a, public_of(b));
  auto m1 = one.write_message({}), m2 = two.write_message({}), m3 = fresh.write_message({});
  EXPECT_EQ(*m1, *m2);
  EXPECT_NE(*m1, *m3);
}

TEST(NoiseTransport, FramedSizes) {
  IkPair p;
  auto [ti, tr] = p.finish();
  struct Case { std::size_t payload; std::vector<std::size_t> lengths; };
  // Body lengths include the 16-byte tag but not the two-byte prefix. 65519 + 16 = 65535 fills one
  // frame; 65520 spills one byte into a second frame of 1 + 16 = 17. An empty payload produces no
  // frame at all.
  const Case cases[] = {{0, {}}, {1, {17}}, {65519, {0xFFFF}}, {65520, {0xFFFF, 0x11}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // The byte already in the output shows that framing appends: the expected total starts at 1
    // and the reader skips that byte.
    Bytes payload(c.payload, 0xAB), out{0xEE};
    ASSERT_TRUE(ti.encrypt_framed(payload, out));
    std::size_t expect_total = 1;
    for (auto l : c.lengths) expect_total += 2 + l;
    ASSERT_EQ(out.size(), expect_total);
    FrameReader reader;
    reader.push(ByteView(out).subspan(1));
    ASSERT_EQ(reader.frames().size(), c.lengths.size());
    Bytes plain;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      EXPECT_EQ(reader.frames()[i].size(), c.lengths[i]);
      // The cases share one pair of transports whose nonces keep counting, so every frame must be
      // opened, in order, or the following case would fail.
      ASSERT_TRUE(tr.decrypt_into(reader.frames()[i], plain));
    }
    EXPECT_EQ(plain, payload);
  }
}

TEST(NoiseTransport, ChunksMatchFramedBodies) {
  IkPair p;
  auto [ti, tr] = p.finish();
  // 131043 bytes split into chunks of 65519, 65519 and 5.
  Bytes payload(65519 * 2 + 5, 0x42);
  auto chunks = ti.encrypt_chunks(payload);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 3u);
  Bytes plain;
  for (auto& c : *chunks) ASSERT_TRUE(tr.decrypt_into(c, plain));
  EXPECT_EQ(plain, payload);
  auto none = ti.encrypt_chunks({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(NoiseTransport, DecryptFailuresPoison) {
  {
    IkPair p;
    auto [ti, tr] = p.finish();
    // One byte shorter than a tag, so it cannot be a message.
    auto r = tr.decrypt(Bytes(15, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NoiseError::CipherFailed);
    // The message is valid and is the first one sealed, so only the poisoning can make it fail.
    EXPECT_EQ(tr.decrypt(*ti.encrypt({})).error(), NoiseError::Poisoned);
  }
  {
    IkPair p;
    auto [ti, tr] = p.finish();
    auto sealed = *ti.encrypt(as_bytes("secret"));
    sealed.back() ^= 0x80;
    // Earlier contents show that a failed open neither clears the buffer nor appends to it.
    Bytes out{1, 2, 3};
    auto r = tr.decrypt_into(sealed, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NoiseError::CipherFailed);
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
    EXPECT_TRUE(tr.poisoned());
  }
}

TEST(NoiseTransport, OversizedPlaintextDoesNotPoison) {
  IkPair p;
  auto [ti, tr] = p.finish();
  auto r = ti.encrypt(Bytes(65520, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NoiseError::TooLarge);
  // The refused message used up no nonce: this one is the first the receiver sees, and it still
  // opens.
  auto ok = ti.encrypt(Bytes(65519, 0));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 65535u);
  EXPECT_TRUE(tr.decrypt(*ok));
}

TEST(NoiseTransport, MessagesOutOfOrderFail) {
  IkPair p;
  auto [ti, tr] = p.finish();
  ASSERT_TRUE(ti.encrypt(as_bytes("1")));
  // The nonce is counted on each side and not sent. This message is sealed with nonce 1 while the
  // receiver still expects 0.
  auto second = *ti.encrypt(as_bytes("2"));
  EXPECT_FALSE(tr.decrypt(second));  // the first one was never opened
}

TEST(FrameReader, ByteAtATimeEqualsWhole) {
  // Three frames: "abc", one of length zero, and "z". An empty frame is kept as a frame of its own
  // and not skipped.
  Bytes stream = {0x00, 0x03, 'a', 'b', 'c', 0x00, 0x00, 0x00, 0x01, 'z'};
  FrameReader whole, bytewise;
  whole.push(stream);
  // Single bytes also split the two-byte length prefix, so half a prefix has to survive between
  // pushes.
  for (auto b : stream) bytewise.push(ByteView(&b, 1));
  ASSERT_EQ(whole.frames().size(), 3u);
  EXPECT_EQ(whole.frames(), bytewise.frames());
  EXPECT_TRUE(whole.frames()[1].empty());
  EXPECT_TRUE(bytewise.partial().empty());
  FrameReader half;
  // The prefix 00 03 and two of the three body bytes: no frame yet, and the partial data counts
  // the prefix.
  half.push(ByteView(stream).first(4));
  EXPECT_TRUE(half.frames().empty());
  EXPECT_EQ(half.partial().size(), 4u);
}


// The i * 7 part repeats every 256 bytes; the shifted term makes neighbouring blocks differ, so
// data moved by a whole block does not go unnoticed.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// Sealing a head and a body where they lie gives the bytes of sealing them joined.
TEST(NoiseTransport, SealingHeadAndBodyEqualsSealingThemJoined) {
  const std::size_t heads[] = {0, 1, 15, 31};
  // With a head of 15, the third body fills one message exactly and the fourth spills one byte
  // into a second message.
  const std::size_t bodies[] = {0, 1, NOISE_MAX_PLAINTEXT - 15, NOISE_MAX_PLAINTEXT - 14, 3 * NOISE_MAX_PLAINTEXT, 200000};
  for (std::size_t h : heads) {
    for (std::size_t b : bodies) {
      SCOPED_TRACE(testing::Message() << h << " + " << b);
      auto [joined_side, unused] = IkPair{}.finish();
      const Bytes head = pattern(h, 1), body = pattern(b, 2);
      Bytes all = head;
      all.insert(all.end(), body.begin(), body.end());
      // One reserved run is used for both seals on purpose: equal nonces make the outputs
      // comparable. Outside such a comparison, sealing different data with the same run would
      // repeat nonces.
      auto run = joined_side.reserve_framed(all.size());
      ASSERT_TRUE(run);
      Bytes want(framed_size(all.size()));
      ASSERT_TRUE(seal_framed(*run, all, want.data()));
      Bytes got(framed_size(all.size()));
      ASSERT_TRUE(seal_framed(*run, head, body, got.data()));
      EXPECT_TRUE(got == want);
    }
  }
}

// Messages split from reads of every size open to what was sent, in order, even when
// each batch is opened only after all the reads that follow it.
TEST(MessageSplitter, BatchesOpenToTheMessagesWhateverTheReadSizes) {
  Bytes sent;
  std::vector<Bytes> messages_sent;
  for (std::uint32_t i = 0; i < 120; ++i) {
    // Sizes run from 1 byte (i = 0) through 7920 (i = 1) and never exceed one message's maximum,
    // so each entry becomes exactly one frame and the total of 120 holds.
    messages_sent.push_back(pattern((i * 7919u) % NOISE_MAX_PLAINTEXT + 1, static_cast<std::uint8_t>(i)));
    sent.insert(sent.end(), messages_sent.back().begin(), messages_sent.back().end());
  }
  // The small reads cut through length prefixes. 65537 is the largest frame with its prefix, 2 +
  // 65535, and 65538 reaches one byte into the next.
  const std::size_t reads[] = {1, 2, 3, 1000, 65537, 65538, MessageSplitter::BUFFER};
  for (std::size_t read : reads) {
    SCOPED_TRACE(read);
    auto [tx, rx] = IkPair{}.finish();
    Bytes wire;
    std::vector<std::size_t> ends;  // where each message ends on the wire
    for (const auto& m : messages_sent) {
      ASSERT_TRUE(tx.encrypt_framed(m, wire));
      ends.push_back(wire.size());
    }
    MessageSplitter splitter;
    std::vector<std::pair<CipherRun, MessageSplitter::Batch>> held;
    for (std::size_t at = 0; at < wire.size();) {
      auto room = splitter.room();
      ASSERT_GE(room.size(), MessageSplitter::MIN_ROOM);
      // A read may be larger than the room on offer or than what is left of the wire, so the
      // smallest of the three counts.
      const std::size_t n = std::min({read, room.size(), wire.size() - at});
      std::memcpy(room.data(), wire.data() + at, n);
      at += n;
      auto batch = splitter.take(n);
      // What it wants next is exactly what completes the message under way, or its prefix.
      const auto next_end = std::upper_bound(ends.begin(), ends.end(), at);
      if (next_end != ends.end()) {
        const std::size_t starts = next_end == ends.begin() ? 0 : *(next_end - 1);
        // The first message is 1 byte, so its frame ends at 2 + 1 + 16 = 19. At 1 the splitter
        // wants 1 more byte, at 2 it wants 17, and at 19, already in the next message, it wants 2.
        const std::size_t into = at - starts;
        EXPECT_EQ(splitter.wanted(), into < 2 ? 2 - into : *next_end - at) << "at " << at;
      }
      if (batch.count == 0) continue;
      EXPECT_LE(batch.pieces.size(), 2u);
      // Nonces are reserved here, in the order of arrival, which is what lets the opening happen
      // later. Reserving them in another order would give messages the wrong nonce.
      auto run = rx.reserve_open(batch.count);
      ASSERT_TRUE(run);
      // The batch is held while later reads go through the same splitter, so its bytes must not be
      // overwritten by them.
      held.emplace_back(*run, std::move(batch));
    }
    Bytes plain;
    std::size_t messages = 0;
    for (auto& [run, batch] : held) {
      ASSERT_EQ(open_messages(run, batch, plain), batch.count);
      messages += batch.count;
    }
    EXPECT_EQ(messages, 120u);
    EXPECT_TRUE(plain == sent);
  }
}

TEST(MessageSplitter, AMessageThatFailsStopsTheBatchThere) {
  auto [tx, rx] = IkPair{}.finish();
  Bytes wire;
  for (const char* s : {"one", "two", "six"}) ASSERT_TRUE(tx.encrypt_framed(as_bytes(s), wire));
  // The last byte on the wire belongs to the tag of "six"; the two messages before it stay intact.
  wire[wire.size() - 1] ^= 1;
  MessageSplitter splitter;
  auto room = splitter.room();
  std::memcpy(room.data(), wire.data(), wire.size());
  auto batch = splitter.take(wire.size());
  ASSERT_EQ(batch.count, 3u);
  Bytes plain;
  const auto run = rx.reserve_open(3);
  ASSERT_TRUE(run);
  EXPECT_EQ(open_messages(*run, batch, plain), 2u);
  EXPECT_EQ(as_text(plain), "onetwo");
  // Into a buffer that holds an earlier user's bytes: what opened is at its start, and
  // the message that failed leaves zeros where it was opened.
  ASSERT_EQ(plaintext_size(batch), 9u);
  Bytes reused(9, 0xEE);
  // The run is the one already used above: opening does not advance it, so the same batch opens
  // again with the same nonces.
  const auto got = open_messages(*run, batch, std::span<std::uint8_t>(reused));
  EXPECT_EQ(got.messages, 2u);
  EXPECT_EQ(got.bytes, 6u);
  EXPECT_EQ(as_text(ByteView(reused).first(6)), "onetwo");
  EXPECT_TRUE(Bytes(reused.begin() + 6, reused.end()) == Bytes(3, 0));
}

}  // namespace
}  // namespace vantor::noise
