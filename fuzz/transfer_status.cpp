// Status answers, decoded but arbitrary, through both halves' handlers and their re-drive
// passes, about rows in every state: each input makes a fresh outgoing row and a fresh
// incoming row on real state.db files (through the product's own create, hash and offer
// steps, then set to the state the input names), then feeds them answers from their own
// peer or another, with time passing in between.
//
// Input: byte 0 the outgoing row (state, paused flags, whether it is in flight), byte 1
// the incoming row (state, who paused it), then answers of three bytes: which half and
// which peer, the state code, and the seconds that pass before it (a re-drive pass
// runs when the top bit is set).
// Checked: a row completes only on its own peer's word that the file is in place (the
// sender) or never here (the receiver, whose answers change no row); a finished row
// stays finished; an answer from another peer changes and says nothing; the sender
// offers a row only when no end holds it and, unless told it ended there, no pause of
// its person; it says PAUSE only for a row its person paused; the receiver asks for a
// row again only when told it ended there, or told it is paused there while the row
// waits on data.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>
#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "pairing/sqlite_store.hpp"
#include "state/open.hpp"
#include "store/state_db.hpp"
#include "transfer/receiver.hpp"
#include "transfer/sender.hpp"
#include "input_reader.hpp"

using namespace vantor;
namespace tx = vantor::transfer::sender;
namespace rx = vantor::transfer::receiver;
namespace ps = vantor::protocol::session;
using transfer::engine::Effects;
using transfer::engine::Instant;
using transfer::engine::StreamKey;
using transfer::store::IncomingState;
using transfer::store::OutgoingState;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class FakeClock final : public transfer::engine::Clock {
 public:
  std::int64_t now_ms() const override { return ms.load(); }
  std::atomic<std::int64_t> ms{1'700'000'000'000};
};

class PlentyOfSpace final : public transfer::engine::FreeSpaceProbe {
 public:
  Result<std::uint64_t, IoError> available(const std::string&) const override { return UINT64_MAX / 2; }
};

std::vector<std::filesystem::path>& made_dirs() {
  static std::vector<std::filesystem::path> dirs;
  return dirs;
}

std::filesystem::path make_dir(const char* name) {
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  auto p = base / (std::string("brindlex-fuzz-") + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  made_dirs().push_back(p);
  return p;
}

state::OpenedDb open_db(const std::filesystem::path& dir) {
  state::StateKeyBytes key;
  for (auto& b : key.reveal_mut()) b = 7;
  auto d = state::open_state_db(dir, std::move(key));
  check(d.has_value());
  return std::move(*d);
}

std::string pair_peer(state::OpenedDb& db, std::uint8_t key_byte) {
  pairing::PairedPeer p;
  p.display_name = "peer";
  p.static_public.fill(key_byte);
  for (auto& b : p.discovery_secret.reveal_mut()) b = key_byte;
  for (auto& b : p.relay_rendezvous_key.reveal_mut()) b = static_cast<std::uint8_t>(key_byte + 1);
  auto id = pairing::sqlite_store::commit_paired_peer_locked(db, p, 1000, std::nullopt);
  check(id.has_value());
  return *id;
}

std::string hex(const transfer::store::Id16& id) {
  static const char* D = "0123456789abcdef";
  std::string s;
  for (auto b : id) {
    s += D[b >> 4];
    s += D[b & 15];
  }
  return s;
}

void exec(const store::StateDb& db, const std::string& sql) {
  auto held = db.lock();
  check(held.has_value());
  check((**held).connection.exec_batch(sql).has_value());
}

struct World {
  std::filesystem::path files = make_dir("files");
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  state::OpenedDb tx_seed = open_db(make_dir("tx"));
  state::OpenedDb rx_seed = open_db(make_dir("rx"));
  std::string tx_peer = pair_peer(tx_seed, 1), tx_other = pair_peer(tx_seed, 2);
  std::string rx_peer = pair_peer(rx_seed, 3), rx_other = pair_peer(rx_seed, 4);
  tx::SenderState s{store::StateDb(std::move(tx_seed)), clock, transfer::engine::never_crash(),
                    transfer::fs::os_file_hook()};
  rx::ReceiverState rs{store::StateDb(std::move(rx_seed)), clock, transfer::engine::never_crash(),
                       transfer::fs::os_file_hook(), std::make_shared<PlentyOfSpace>()};
  Instant now = Instant{} + std::chrono::hours(1);
  std::uint64_t serial = 0;
  std::string source;

  World() {
    s.inline_hash_limit.reset();
    rs.incoming_dir = (files / "in").string();
    source = (files / "source.bin").string();
    std::ofstream(source, std::ios::binary) << std::string(10000, 'x');
    transfer::PeerLimits limits;
    s.peer_sessions.register_session(tx_peer, 1, limits);
    s.peer_sessions.register_session(tx_other, 2, limits);
    rs.streams.insert(3, limits);
  }
};

// The folders of runs that have ended: libFuzzer may leave without running exit handlers.
void remove_stale_dirs(const std::filesystem::path& base) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("brindlex-fuzz-", 0) != 0) continue;
    const auto dash = name.rfind('-');
    const long pid = std::strtol(name.c_str() + dash + 1, nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) std::filesystem::remove_all(e.path(), ec);
  }
}

World& world() {
  // Kept for the whole run; its folders go when the process ends, or with a later run.
  static World* w = [] {
    remove_stale_dirs(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
    std::atexit([] {
      std::error_code ec;
      for (const auto& d : made_dirs()) std::filesystem::remove_all(d, ec);
    });
    return new World;
  }();
  return *w;
}

constexpr OutgoingState OUT_STATES[] = {
    OutgoingState::hashing, OutgoingState::queued,    OutgoingState::offered,         OutgoingState::pending_accept,
    OutgoingState::sending, OutgoingState::paused,    OutgoingState::awaiting_verify, OutgoingState::completed,
    OutgoingState::cancelled, OutgoingState::failed};
constexpr IncomingState IN_STATES[] = {IncomingState::pending_accept, IncomingState::receiving, IncomingState::paused,
                                       IncomingState::verifying,      IncomingState::completed, IncomingState::cancelled,
                                       IncomingState::failed};
constexpr std::uint8_t RX_COMPLETED = 5, RX_CANCELLED = 6, RX_FAILED = 7;  // the receiver's states, as codes
constexpr std::uint8_t TX_PAUSED = 3, TX_CANCELLED = 6, TX_FAILED = 7;

bool finished(OutgoingState st) {
  return st == OutgoingState::completed || st == OutgoingState::cancelled || st == OutgoingState::failed;
}

struct Said {
  bool offered = false, paused = false, resumed = false;
};
Said said_about(const Effects& fx, const transfer::store::Id16& id) {
  Said out;
  for (const auto& o : fx.stream_offers) out.offered = out.offered || o.transfer_id == id;
  for (const auto& e : fx.outbox) {
    if (const auto* p = std::get_if<ps::TransferPause>(&e.message)) out.paused = out.paused || p->transfer_id == id;
    if (const auto* r = std::get_if<ps::TransferResume>(&e.message)) out.resumed = out.resumed || r->transfer_id == id;
  }
  return out;
}

using fuzz_input::Reader;

// A fresh outgoing row in the state the byte names; in flight on a bound stream when
// the byte asks and the row could be.
transfer::store::Id16 outgoing_row(World& w, std::uint8_t b) {
  auto made = tx::create(w.s, w.tx_peer, w.source);
  check(made.has_value());
  const auto id = made->first;
  auto outcome = transfer::fs::hash_source(*w.s.file_hook, std::nullopt, w.source);
  check(tx::finish_hashing(w.s, w.now, id, std::move(outcome)).has_value());
  const OutgoingState st = OUT_STATES[b % 10];
  // With the peer's session up, the hashed row has been offered already.
  if ((b & 0x80) && st == OutgoingState::offered) {
    Effects fx;
    if (!w.s.in_flight.contains(id)) check(tx::pump_queue(w.s, w.tx_peer, w.now, false, fx).has_value());
    if (const auto* e = w.s.in_flight.find(id))
      check(tx::bind_offer(w.s, id, e->generation, StreamKey{1, static_cast<std::uint32_t>(1 + 2 * ++w.serial)})
                .has_value());
    return id;
  }
  w.s.in_flight.remove(id);
  exec(w.s.db, "UPDATE outgoing_transfers SET state = '" + std::string(transfer::store::state_text(st)) +
                   "', sender_paused = " + std::to_string((b >> 4) & 1) + ", receiver_paused = " +
                   std::to_string((b >> 5) & 1) + ", acked_offset = " + std::to_string((b >> 6) * 3000) +
                   (st == OutgoingState::hashing ? ", file_hash = NULL" : "") + " WHERE transfer_id = X'" + hex(id) +
                   "'");
  return id;
}

// A fresh incoming row, offered and admitted as the product does, then set to the state
// the byte names, with no stream left.
transfer::store::Id16 incoming_row(World& w, std::uint8_t b) {
  transfer::store::Id16 id{};
  const std::uint64_t n = ++w.serial;
  for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  id[15] = 0x5a;
  ps::TransferOffer o;
  o.transfer_id = id;
  o.name = "f.bin";
  o.size = 10000;
  o.chunk_size = 4096;
  const StreamKey key{3, static_cast<std::uint32_t>(1 + 2 * n)};
  check(rx::on_offer(w.rs, w.now, w.rx_peer, key, o).has_value());
  w.rs.streams.erase(rx::TransferKey{w.rx_peer, id});
  const IncomingState st = IN_STATES[b % 7];
  const std::uint8_t who = (b >> 3) % 3;  // 0 nobody here, 1 the person, 2 a full disk
  exec(w.rs.db, "UPDATE incoming_transfers SET state = '" + std::string(transfer::store::state_text(st)) +
                    "', destination_dir = '" + w.rs.incoming_dir + "', sender_paused = " +
                    std::to_string((b >> 5) & 1) + ", receiver_paused = " + std::to_string(who ? 1 : 0) +
                    ", receiver_pause_reason = " + (who == 0 ? "NULL" : who == 1 ? "'user'" : "'space'") +
                    " WHERE transfer_id = X'" + hex(id) + "'");
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  World& w = world();
  Reader in(data, size);
  const auto out_id = outgoing_row(w, in.byte());
  const auto in_id = incoming_row(w, in.byte());
  bool told_completed = false;

  for (int answers = 0; answers < 16 && !in.empty(); ++answers) {
    const std::uint8_t how = in.byte();
    const std::uint8_t code = in.byte() % 13;
    const std::uint8_t dt = in.byte();
    w.now += std::chrono::seconds(dt & 0x7f);
    w.clock->ms += std::int64_t{dt & 0x7f} * 1000;
    const bool own = !(how & 2);

    if (!(how & 1)) {
      auto before = tx::load(w.s, out_id);
      check(before && *before);
      const auto row = **before;
      auto fx = tx::on_status(w.s, w.now, own ? w.tx_peer : w.tx_other, out_id, code);
      check(fx.has_value());
      if (dt & 0x80) {
        auto more = tx::redrive(w.s, w.now);
        check(more.has_value());
        fx->merge(std::move(*more));
      }
      if (own && code == RX_COMPLETED) told_completed = true;
      auto after = tx::load(w.s, out_id);
      check(after && *after);
      const auto& now_row = **after;
      if (now_row.state == OutgoingState::completed) check(told_completed || row.state == OutgoingState::completed);
      // Never offered (still hashing): no word of the peer's completes it.
      if (!row.file_hash) check(now_row.state != OutgoingState::completed);
      if (finished(row.state)) check(finished(now_row.state));
      if (row.state == OutgoingState::completed || row.state == OutgoingState::failed) check(now_row == row);
      if (!own && !(dt & 0x80)) check(now_row == row);
      const Said said = said_about(*fx, out_id);
      // A paused row told it ended there is offered all the same: the answer to that offer
      // brings the end and its code.
      if (said.offered) check(!finished(row.state) && (!row.sender_paused || code == RX_CANCELLED || code == RX_FAILED));
      if (said.paused) check(row.sender_paused);
      if (!own && !(dt & 0x80)) check(!said.offered && !said.paused);
    } else {
      auto before = rx::load(w.rs.db, w.rx_peer, in_id);
      check(before && *before);
      const auto row = **before;
      auto fx = rx::on_status(w.rs, own ? w.rx_peer : w.rx_other, in_id, code);
      check(fx.has_value());
      if (said_about(*fx, in_id).resumed)
        check(own && !transfer::store::is_terminal(row.state) &&
              (code == TX_CANCELLED || code == TX_FAILED ||
               (code == TX_PAUSED && row.state == IncomingState::receiving)));
      if (dt & 0x80) check(rx::redrive(w.rs, w.now, {w.rx_peer}).has_value());
      auto after = rx::load(w.rs.db, w.rx_peer, in_id);
      check(after && *after);
      check((**after).state == row.state && (**after).received_offset == row.received_offset &&
            (**after).final_path == row.final_path);
    }
  }
  // Ended, so that no later input's passes meet them.
  w.s.in_flight.remove(out_id);
  exec(w.s.db, "UPDATE outgoing_transfers SET state = 'cancelled' WHERE transfer_id = X'" + hex(out_id) + "'");
  exec(w.rs.db, "UPDATE incoming_transfers SET state = 'cancelled' WHERE transfer_id = X'" + hex(in_id) + "'");
  return 0;
}
