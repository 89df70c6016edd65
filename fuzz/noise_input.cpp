// What a peer can send before and after the Noise handshake, produced behind the
// encryption: the harness holds the initiator's keys, so most messages it hands the
// responder are valid (a first IK message, with or without a payload the responder
// must refuse, and transport frames of chosen plaintexts) and the input decides where
// bytes are damaged, replayed or cut.
//
// Input: byte 0 chooses where the stream is split (low 6 bits) and whether a fresh
// handshake runs (high bit; else the keys made once are used). Then records:
//   kind byte, length byte, bytes
//   kind % 5: 0 encrypt as a frame; 1 raw bytes into the stream; 2 replay the last
//   frame; 3 encrypt, then flip the bit the next byte names; 4 a large plaintext.
// Checked: every frame the initiator made opens to its plaintext until the first
// frame that must fail; from then on nothing opens, and a failure adds no plaintext.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "noise/framework.hpp"
#include "noise/noise.hpp"
#include "noise/prologue.hpp"
#include "input_reader.hpp"

using namespace vantor;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Pair {
  noise::Transport initiator, responder;
};

const noise::PrivateKey& responder_key() {
  static const noise::PrivateKey k{Bytes(32, 2)};
  return k;
}

// A first IK message written by the framework itself, so that it may carry a payload,
// damaged at `flip` (a bit index) when given, must be refused by the responder unless
// it is the plain message; the plain one is then the wrapper's own first message, and
// the handshake completes. None when the responder refused.
std::optional<Pair> handshake(ByteView payload, std::optional<std::size_t> flip) {
  static const noise::PrivateKey initiator_key(Bytes(32, 1));
  static const noise::PrivateKey ephemeral(Bytes(32, 3));
  noise::PublicKey pub{};
  noise::prim::x25519_public(responder_key().reveal(), pub);
  const Bytes pro = noise::prologue(1, noise::Pattern::IK);
  noise::fw::HandshakeState::Params p;
  p.pattern = noise::Pattern::IK;
  p.prologue = pro;
  p.local_static = &initiator_key;
  p.remote_static = pub;
  p.fixed_ephemeral = &ephemeral;
  auto crafted = noise::fw::HandshakeState::create(p);
  check(crafted.has_value());
  Bytes m1;
  if (!crafted->write_message(payload, m1)) return std::nullopt;
  if (flip) m1[*flip / 8 % m1.size()] ^= static_cast<std::uint8_t>(1u << (*flip % 8));

  auto r = noise::new_handshake(noise::Pattern::IK, noise::Role::responder, responder_key(), std::nullopt);
  check(r.has_value());
  auto got = r->read_message(m1);
  if (flip || !payload.empty()) {
    check(!got && r->poisoned());
    return std::nullopt;
  }
  check(got && got->empty());

  noise::HandshakeOptions fixed;
  fixed.fixed_ephemeral = ephemeral;
  auto i = noise::new_handshake(noise::Pattern::IK, noise::Role::initiator, initiator_key, pub, fixed);
  check(i.has_value());
  auto own = i->write_message({});
  check(own && *own == m1);
  auto m2 = r->write_message({});
  check(m2 && i->read_message(*m2));
  auto ti = std::move(*i).into_transport();
  auto tr = std::move(*r).into_transport();
  check(ti && tr && ti->handshake_hash() == tr->handshake_hash());
  return Pair{std::move(*ti), std::move(*tr)};
}

using fuzz_input::Reader;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::optional<Pair> made = handshake({}, std::nullopt);
  check(made.has_value());
  Reader in(data, size);
  const std::uint8_t head = in.byte();
  std::size_t step = 1 + head % 64;
  std::optional<Pair> keys;
  if (head & 0x80) {
    const ByteView payload = in.take(in.byte() * 4);
    const std::uint8_t f = in.byte();
    keys = handshake(payload, f < 16 ? std::optional<std::size_t>(std::size_t{f} << 8 | in.byte()) : std::nullopt);
    if (!keys) return 0;
  } else {
    keys = made;  // a copy: failures poison it
  }

  // The stream as sent, and what each whole frame in it must open to (none: must fail).
  Bytes stream;
  std::vector<std::optional<Bytes>> expected;
  std::size_t framing_known = SIZE_MAX;  // frames before this index are as recorded
  int large = 0;
  Bytes last;
  for (int records = 0; records < 32 && !in.empty(); ++records) {
    const std::uint8_t kind = in.byte() % 5;
    ByteView bytes = in.take(in.byte());
    Bytes plain(bytes.begin(), bytes.end());
    if (kind == 4) {
      if (large++ == 2) continue;  // two are enough to meet the size limit
      plain.resize(noise::NOISE_MAX_PLAINTEXT - bytes.size() % 3, 0x5a);
    }
    if (kind == 1) {
      // Raw bytes make the framing from here on unknown: only the frames before them
      // are compared.
      stream.insert(stream.end(), bytes.begin(), bytes.end());
      framing_known = std::min(framing_known, expected.size());
      continue;
    }
    if (kind == 2) {
      if (last.empty()) continue;
      stream.insert(stream.end(), last.begin(), last.end());
      expected.push_back(std::nullopt);
      continue;
    }
    auto msg = keys->initiator.encrypt(plain);
    check(msg.has_value());
    Bytes frame{static_cast<std::uint8_t>(msg->size() >> 8), static_cast<std::uint8_t>(msg->size())};
    frame.insert(frame.end(), msg->begin(), msg->end());
    if (kind == 3) {
      const std::size_t bit = in.byte() % (msg->size() * 8);
      frame[2 + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      expected.push_back(std::nullopt);
    } else {
      expected.push_back(std::move(plain));
    }
    stream.insert(stream.end(), frame.begin(), frame.end());
    last = std::move(frame);
  }

  noise::FrameReader reader;
  if (large > 0) step *= 1024;  // large frames arrive in large pieces, as from a socket
  for (std::size_t at = 0; at < stream.size(); at += step)
    reader.push(ByteView(stream).subspan(at, std::min(step, stream.size() - at)));
  std::size_t index = 0;
  bool failed = false;
  for (auto& frame : reader.frames()) {
    Bytes out{0x42};
    const bool opened = keys->responder.decrypt_into(frame, out).has_value();
    if (!opened) {
      check(out == Bytes{0x42} && keys->responder.poisoned());
      failed = true;
    } else {
      check(!failed);
      if (index < std::min(framing_known, expected.size()) && expected[index]) {
        Bytes want{0x42};
        want.insert(want.end(), expected[index]->begin(), expected[index]->end());
        check(out == want);
      }
    }
    ++index;
  }
  return 0;
}
