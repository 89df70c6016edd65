// The session read loop's path for Noise messages: the stream is read straight into the
// splitter's room in reads of any size, each batch of whole messages gets its nonces,
// and batches are opened later and in any order, as on the pool, while the reads go on.
// The harness holds the initiator's keys, so it knows every message and its plaintext.
//
// Input: records, a kind byte and its bytes:
//   kind % 6: 0 a small message (length byte); 1 a large one (up to the largest
//   plaintext); 2 a small message with one bit of its ciphertext flipped; 3 a message
//   shorter than a tag; 4 the read sizes from here on (one byte, squared);
//   5 how many batches may wait unopened (low 2 bits) and which overload opens them.
// Checked: a read never has less room than MIN_ROOM; wanted() is what completes the
// message being read; every batch holds the whole messages its reads completed, in
// order; they open to their plaintexts, all of them in a batch of good messages, never
// past the first bad one; and past what opened no plaintext is left.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "noise/noise.hpp"
#include "input_reader.hpp"

using namespace vantor;
using noise::MessageSplitter;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::uint8_t UNTOUCHED = 0xEE;  // no plaintext byte takes this value, nor 0

struct Pair {
  noise::Transport initiator, responder;
};

Pair make_pair() {
  static const noise::PrivateKey initiator_key(Bytes(32, 1));
  static const noise::PrivateKey responder_key(Bytes(32, 2));
  noise::PublicKey pub{};
  noise::prim::x25519_public(responder_key.reveal(), pub);
  auto i = noise::new_handshake(noise::Pattern::IK, noise::Role::initiator, initiator_key, pub);
  auto r = noise::new_handshake(noise::Pattern::IK, noise::Role::responder, responder_key, std::nullopt);
  check(i && r);
  auto m1 = i->write_message({});
  check(m1 && r->read_message(*m1));
  auto m2 = r->write_message({});
  check(m2 && i->read_message(*m2));
  auto ti = std::move(*i).into_transport();
  auto tr = std::move(*r).into_transport();
  check(ti && tr);
  return Pair{std::move(*ti), std::move(*tr)};
}

using fuzz_input::Reader;

struct Sent {
  std::size_t end = 0;  // where its frame ends in the stream
  Bytes plain;
  bool good = true;
};

struct Waiting {
  noise::CipherRun run;
  MessageSplitter::Batch batch;
  std::size_t first = 0;  // index of its first message
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Pair made = make_pair();
  Pair keys = made;  // a copy: failures poison it
  Reader in(data, size);

  Bytes stream;
  std::vector<Sent> sent;
  std::vector<std::pair<std::size_t, std::size_t>> reads;  // (from message, read size)
  reads.emplace_back(0, 4096);
  std::size_t hold = 1;
  bool span_out = false;
  int large = 0;
  for (int records = 0; records < 40 && !in.empty(); ++records) {
    const std::uint8_t kind = in.byte() % 6;
    if (kind == 4) {
      const std::size_t b = in.byte();
      reads.emplace_back(sent.size(), 1 + b * b * 5);
      continue;
    }
    if (kind == 5) {
      const std::uint8_t b = in.byte();
      hold = 1 + (b & 3);
      span_out = b & 4;
      continue;
    }
    Sent s;
    Bytes frame;
    if (kind == 3) {
      const std::size_t n = in.byte() % noise::prim::TAGLEN;
      frame = {0, static_cast<std::uint8_t>(n)};
      frame.resize(2 + n, 0x33);
      s.good = false;
      check(keys.initiator.encrypt({}).has_value());  // its nonce, as every message has one
    } else {
      std::size_t n = in.byte();
      if (kind == 1) {
        if (large++ == 6) continue;
        n = noise::NOISE_MAX_PLAINTEXT - n * 37;
      }
      s.plain.resize(n);
      for (std::size_t i = 0; i < n; ++i) s.plain[i] = static_cast<std::uint8_t>(1 + (i * 7 + n + sent.size()) % 0xED);
      auto c = keys.initiator.encrypt(s.plain);
      check(c.has_value());
      if (kind == 2) {
        const std::size_t bit = in.byte() % (c->size() * 8);
        (*c)[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        s.good = false;
      }
      frame = {static_cast<std::uint8_t>(c->size() >> 8), static_cast<std::uint8_t>(c->size())};
      frame.insert(frame.end(), c->begin(), c->end());
    }
    stream.insert(stream.end(), frame.begin(), frame.end());
    s.end = stream.size();
    sent.push_back(std::move(s));
  }

  MessageSplitter splitter;
  std::deque<Waiting> waiting;
  std::size_t completed = 0;      // messages the batches so far hold
  bool failed = false;

  // Opens one waiting batch, chosen by the stream's own bytes; checks its plaintext.
  auto open_one = [&](std::size_t pick) {
    Waiting w = std::move(waiting[pick % waiting.size()]);
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(pick % waiting.size()));
    std::size_t first_bad = w.batch.count;
    for (std::size_t k = 0; k < w.batch.count && first_bad == w.batch.count; ++k)
      if (!sent[w.first + k].good) first_bad = k;
    Bytes out;
    std::size_t opened = 0;
    if (span_out) {
      out.assign(noise::plaintext_size(w.batch), UNTOUCHED);
      const auto got = noise::open_messages(w.run, w.batch, std::span<std::uint8_t>(out));
      opened = got.messages;
      check(got.bytes <= out.size());
      for (std::size_t k = got.bytes; k < out.size(); ++k) check(out[k] == UNTOUCHED || out[k] == 0);
      if (first_bad == w.batch.count) check(got.bytes == out.size());
      out.resize(got.bytes);
    } else {
      out = {0x42};
      opened = noise::open_messages(w.run, w.batch, out);
      check(!out.empty() && out[0] == 0x42);
      out.erase(out.begin());
    }
    // A batch that holds a bad message may stop before it: its room is counted as if
    // every message were whole, and the session ends with it anyway.
    check(first_bad == w.batch.count ? opened == first_bad : opened <= first_bad);
    std::size_t at = 0;
    for (std::size_t k = 0; k < opened; ++k) {
      const Bytes& p = sent[w.first + k].plain;
      check(at + p.size() <= out.size() && std::equal(p.begin(), p.end(), out.begin() + static_cast<std::ptrdiff_t>(at)));
      at += p.size();
    }
    check(at == out.size());
    if (first_bad < w.batch.count) failed = true;
  };

  std::size_t at = 0, read = 0;
  while (at < stream.size() && !failed) {
    while (read + 1 < reads.size() && reads[read + 1].first <= completed) ++read;
    // The bytes that complete the message being read, as the harness knows them.
    const std::size_t cur_start = completed == 0 ? 0 : sent[completed - 1].end;
    const std::size_t into = at - cur_start;
    const std::size_t body = completed < sent.size() ? sent[completed].end - cur_start - 2 : 0;
    check(splitter.wanted() == (into < 2 ? 2 - into : 2 + body - into));

    auto room = splitter.room();
    check(room.size() >= MessageSplitter::MIN_ROOM);
    const std::size_t n = std::min({reads[read].second, room.size(), stream.size() - at});
    std::memcpy(room.data(), stream.data() + at, n);
    at += n;
    auto batch = splitter.take(n);
    std::size_t done = completed;
    while (done < sent.size() && sent[done].end <= at) ++done;
    check(batch.count == done - completed);
    if (batch.count == 0) {
      check(batch.pieces.empty());
      continue;
    }
    std::size_t spanned = 0;
    for (const auto& p : batch.pieces) {
      check(p.buffer && p.from <= p.to && p.to <= p.buffer->size());
      spanned += p.to - p.from;
    }
    check(spanned == sent[done - 1].end - cur_start);
    auto run = keys.responder.reserve_open(batch.count);
    check(run.has_value());
    waiting.push_back(Waiting{*run, std::move(batch), completed});
    completed = done;
    while (waiting.size() >= hold && !failed) open_one(at);
  }
  while (!waiting.empty() && !failed) open_one(0);
  return 0;
}
