/*
 * Runs a real engine for the benchmark programs on a state directory they choose, and fills its
 * database with a made-up history. seed starts an engine so that it creates its own database,
 * inserts peers and then transfers in one transaction under the database lock, and stops the
 * engine again. The transfer rows name peers by the ids the peer step returns, so peers come
 * first. One generator passes through all the seeding steps, so adding, removing or reordering a
 * draw changes every value drawn after it. Failures that are checked end the process through die,
 * so callers get plain values and handle no errors.
 */
#include "engine_common.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "crypto/derive.hpp"
#include "engine/api/methods.hpp"
#include "engine/engine_parts.hpp"
#include "keyfile/keyfile.hpp"
#include "protocol/api_put.hpp"
#include "store/common.hpp"
#include "store/sqlite.hpp"

namespace vantor::bench {

namespace {

// Leaves through std::exit, which does not unwind the stack: destructors of locals in the calling
// functions do not run.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
void must(const R& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().fmt());
}

// A fixed pseudo-random sequence, so every seeding writes the same rows.
struct SplitMix {
  // The whole state is this one counter. It grows by an odd constant and wraps at 64 bits, so it
  // passes through every 64-bit value before it repeats; next() only scrambles it for output.
  std::uint64_t x;
  std::uint64_t next() {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Takes one draw per eight bytes, lowest byte first. A length of 16 costs two draws; a length of
  // 10 also costs two, and the last six bytes of the second are discarded.
  Bytes bytes(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; i += 8) {
      const std::uint64_t v = next();
      for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    return out;
  }
};

std::string hex(ByteView b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr std::int64_t DAY_MS = 86'400'000;
// Longer than the six days of history, so even the oldest row, last updated almost six days ago,
// expires about a day after the seeding and not before it.
constexpr std::int64_t EXPIRY_MS = 7 * DAY_MS;  // how long finished rows are kept
// 1 MiB. It is stored as each transfer's chunk size and also rounds partial offsets down to a
// chunk boundary, so the two stay consistent.
constexpr std::int64_t CHUNK = 1 << 20;

// Returns the ids in insertion order, for the transfer rows to refer to. Each id is derived from
// the random public key, and the two secrets are sealed for their table, column and peer id, so
// the id has to exist before them.
std::vector<std::string> seed_peers(state::OpenedDb& db, std::uint32_t count, std::int64_t now, SplitMix& rng) {
  auto& c = db.connection;
  auto st = c.prepare(
      "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at, last_seen_at, "
      "discovery_secret_enc, relay_rendezvous_key_enc, accept_mode, platform) "
      "VALUES (?1, ?2, ?3, 'trusted', ?4, ?5, ?6, ?7, ?8, ?9)");
  must(st, "prepare peers");
  std::vector<std::string> ids;
  for (std::uint32_t i = 0; i < count; ++i) {
    const Bytes pub = rng.bytes(32);
    const std::string id = crypto::peer_id(std::span<const std::uint8_t, 32>(pub.data(), 32));
    auto disc = store::seal(db, "peers", "discovery_secret_enc", id, rng.bytes(32));
    must(disc, "seal discovery secret");
    auto rdv = store::seal(db, "peers", "relay_rendezvous_key_enc", id, rng.bytes(32));
    must(rdv, "seal rendezvous key");
    // Pairing times start 300 days back and step by one second, so they rise with i; the last-seen
    // times below are random within the last 30 days.
    const std::int64_t paired = now - 300 * DAY_MS + static_cast<std::int64_t>(i) * 1000;
    const std::int64_t seen = now - static_cast<std::int64_t>(rng.next() % (30 * DAY_MS));
    const char* mode = i % 3 == 0 ? "auto" : "ask";
    must(st->bind_all(id, ByteView(pub), "Device " + std::to_string(i), paired, seen, *disc, *rdv, mode,
                      std::int64_t{i % 7}),
         "bind peer");
    must(st->execute(), "insert peer");
    // Readies the one prepared statement for the next peer's values, which saves preparing it
    // again for each row.
    st->reset();
    ids.push_back(id);
  }
  return ids;
}

// Mostly finished history over the last six days; the first rows of each direction
// are the handful a device has open at any time.
enum class Kind { completed, failed, cancelled, pending, paused, active, queued };

// Rows 0 to 10 are the open ones. After that the last two digits decide: row 250 gives 50 and is
// completed, row 195 gives 95 and is failed, row 399 gives 99 and is cancelled. With a count of 11
// or less every row is open.
Kind kind_of(std::uint32_t i) {
  if (i < 3) return Kind::pending;
  if (i < 6) return Kind::paused;
  if (i < 8) return Kind::active;
  if (i < 11) return Kind::queued;
  const std::uint32_t k = i % 100;
  if (k < 90) return Kind::completed;
  if (k < 96) return Kind::failed;
  return Kind::cancelled;
}

// What every transfer row has: an id, a size, and times spread over the last six
// days; `half` puts the row half a step later, so that the two directions interleave.
struct RowBase {
  Bytes id;
  std::int64_t size, created, updated;
};
// Needs i < count, which also rules out a division by zero. Row 0 is the oldest, so the open rows
// lie at the far end of the history.
RowBase row_base(SplitMix& rng, std::uint32_t i, std::uint32_t count, std::int64_t now, bool half) {
  const std::int64_t span = 6 * DAY_MS;
  RowBase b;
  b.id = rng.bytes(16);
  b.size = static_cast<std::int64_t>(1024 + rng.next() % (200ULL << 20));
  // Multiplying before dividing keeps the spacing even, and the product fits 64 bits for any
  // 32-bit i. With 50,000 rows the step is 10,368 ms, so row 1 is created 10,368 ms after row 0,
  // and a `half` row 5,184 ms later still.
  b.created = now - span + span * i / count + (half ? span / count / 2 : 0);
  b.updated = b.created + 20'000;
  return b;
}

// Needs at least one peer when count is above zero, since rows go to the peers in turn by i %
// peers.size(). The values are bound by position, and ?17 serves as both the update and the last
// activity time.
void seed_incoming(store::Connection& c, const std::vector<std::string>& peers, std::uint32_t count, std::int64_t now,
                   const std::string& incoming, SplitMix& rng) {
  auto st = c.prepare(
      "INSERT INTO incoming_transfers(peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, "
      "chunk_size, mime_type, part_id, destination_dir, part_path, final_path, received_offset, state, sender_paused, "
      "receiver_paused, receiver_pause_reason, reason_code, created_at, updated_at, last_activity_at, expires_at) "
      "VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, ?7, ?8, NULL, ?9, ?10, ?11, ?12, 0, ?13, ?14, ?15, ?16, ?17, ?17, ?18)");
  must(st, "prepare incoming");
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto [id, size, created, updated] = row_base(rng, i, count, now, false);
    const Bytes part = rng.bytes(16);
    const std::string name = "photo-" + std::to_string(i) + ".jpg";
    std::optional<std::string> part_path, final_path, pause_reason;
    std::optional<std::int64_t> reason;
    std::int64_t received = size;
    std::int64_t paused = 0;
    std::string state;
    switch (kind_of(i)) {
      case Kind::completed: state = "completed"; final_path = incoming + "/" + name; break;
      case Kind::failed: state = "failed"; reason = 302; received = size / 3; break;
      case Kind::cancelled: state = "cancelled"; reason = 205; received = size / 2; break;
      case Kind::pending: state = "pending_accept"; received = 0; break;
      case Kind::paused:
      case Kind::active:
      case Kind::queued:
        // This side stores no queued state: both active and queued rows become "receiving", so
        // rows 6 to 10 are all under way.
        state = kind_of(i) == Kind::paused ? "paused" : "receiving";
        if (state == "paused") { paused = 1; pause_reason = "user"; }
        part_path = incoming + "/.brindlex-" + hex(part) + ".part";
        // Dividing and multiplying by CHUNK rounds a quarter of the size down to whole chunks: 10
        // MiB gives 2.5 MiB and then 2 MiB. A file under 4 MiB gives 0.
        received = size / 4 / CHUNK * CHUNK;
        break;
    }
    must(st->bind_all(peers[i % peers.size()], ByteView(id), name, size, rng.bytes(32), CHUNK,
                      std::optional<std::string>("image/jpeg"), ByteView(part), part_path, final_path, received, state,
                      paused, pause_reason, reason, created, updated, updated + EXPIRY_MS),
         "bind incoming");
    must(st->execute(), "insert incoming");
    st->reset();
  }
}

// Like the incoming rows, but the transfer id is bound before the peer id here, and partial
// offsets of failed and cancelled rows are rounded to whole chunks too. It has the same need for
// at least one peer.
void seed_outgoing(store::Connection& c, const std::vector<std::string>& peers, std::uint32_t count, std::int64_t now,
                   SplitMix& rng) {
  auto st = c.prepare(
      "INSERT INTO outgoing_transfers(transfer_id, peer_id, source_path, file_name, file_size, source_mtime_ns, "
      "hash_alg, file_hash, chunk_size, acked_offset, state, sender_paused, receiver_paused, reason_code, created_at, "
      "updated_at, last_activity_at, expires_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?8, ?9, ?10, ?11, 0, ?12, ?13, ?14, ?14, ?15)");
  must(st, "prepare outgoing");
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto [id, size, created, updated] = row_base(rng, i, count, now, true);
    const std::string name = "report-" + std::to_string(i) + ".pdf";
    std::optional<std::int64_t> reason;
    std::int64_t acked = size;
    std::int64_t paused = 0;
    std::string state;
    switch (kind_of(i)) {
      case Kind::completed: state = "completed"; break;
      case Kind::failed: state = "failed"; reason = 302; acked = size / 3 / CHUNK * CHUNK; break;
      case Kind::cancelled: state = "cancelled"; reason = 205; acked = size / 2 / CHUNK * CHUNK; break;
      case Kind::pending: state = "pending_accept"; acked = 0; break;
      case Kind::paused: state = "paused"; paused = 1; acked = size / 4 / CHUNK * CHUNK; break;
      case Kind::active: state = "sending"; acked = size / 4 / CHUNK * CHUNK; break;
      case Kind::queued: state = "queued"; acked = 0; break;
    }
    // The source's modification time is set one day before the transfer was created, and the
    // factor of 1,000,000 turns milliseconds into the nanoseconds of that column.
    must(st->bind_all(ByteView(id), peers[i % peers.size()], "/home/user/Documents/" + name, name, size,
                      (created - DAY_MS) * 1'000'000, rng.bytes(32), CHUNK, acked, state, paused, reason, created,
                      updated, updated + EXPIRY_MS),
         "bind outgoing");
    must(st->execute(), "insert outgoing");
    st->reset();
  }
}

}  // namespace

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Takes its argument by value because it sorts it; the caller's order is kept. Seven values give
// the fourth smallest, four give the mean of the middle two, and none give 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

TempDir::TempDir(const std::string& tag) {
  const char* base = std::getenv("BENCH_DIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/bench-" + tag + "-XXXXXX";
  // mkdtemp writes the chosen name over the X's in tmpl itself, so the path must be taken from
  // tmpl after the call. The parent directory has to exist.
  if (!::mkdtemp(tmpl.data())) die("mkdtemp " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor; the error is
  // ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

engine::StartOptions options_for(const std::filesystem::path& state_dir) {
  engine::StartOptions o;
  o.state_dir = state_dir;
  o.device_name = "bench device";
  o.agent = "brindlex bench";
  o.key_store = std::make_shared<keyfile::FileKeyStore>(state_dir / "keys.cbor");
  o.listen = SocketAddr::v4_loopback(0);
  return o;
}

engine::Engine start(rt::Runtime& rt, const std::filesystem::path& state_dir) {
  auto started = rt::block_on(rt, engine::start_engine(rt, options_for(state_dir)));
  if (!started) die("engine start: " + started.error().display());
  return *started;
}

// Waits for the shutdown but leaves the caller's handle in place, so the caller still has to let
// go of it.
void stop(rt::Runtime& rt, const engine::Engine& e) { rt::block_on(rt, engine::shutdown(e)); }

void seed(rt::Runtime& rt, const std::filesystem::path& state_dir, SeedCounts counts) {
  std::filesystem::create_directories(state_dir);
  auto e = start(rt, state_dir);
  {
    auto held = e->parts->db.db.lock();
    must(held, "state.db lock");
    state::OpenedDb& db = **held;
    // The generator's start depends on the counts alone: 1,000 peers and 100,000 transfers give
    // 1,000,103,000. Times are the exception, as they are measured back from the current clock.
    SplitMix rng{counts.peers * 1'000'003ULL + counts.transfers};
    const std::int64_t now = unix_ms();
    // One transaction for all the rows, so that SQLite commits once and not for each insert.
    auto tx = store::Transaction::begin(db.connection);
    must(tx, "begin");
    const auto peers = seed_peers(db, counts.peers, now, rng);
    const std::string incoming = (state_dir / "incoming").string();
    seed_incoming(db.connection, peers, counts.transfers / 2, now, incoming, rng);
    // Takes what the halving above leaves over: 101 transfers become 50 incoming and 51 outgoing.
    seed_outgoing(db.connection, peers, counts.transfers - counts.transfers / 2, now, rng);
    must(tx->commit(), "commit");
  }
  // The block above has ended, so the transaction object and the database lock are gone before the
  // shutdown runs.
  stop(rt, e);
}

// Deletes whatever is at `to`, so no engine may be running there, and `from` should belong to a
// stopped engine so that its files do not change during the copy.
void copy_state_dir(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Clearing first matters: without an overwrite option, fs::copy fails on a file that already
  // exists. The copy resets ec, so only its own error is checked.
  fs::remove_all(to, ec);
  fs::copy(from, to, fs::copy_options::recursive, ec);
  if (ec) die("copy " + from.string() + ": " + ec.message());
  fs::permissions(to, fs::perms::owner_all, ec);
  // On disk before the run: the engine's own syncs must not pay for the copy.
  for (const auto& e : fs::recursive_directory_iterator(to)) {
    if (!e.is_regular_file()) continue;
    // A read-only descriptor is enough, since fsync flushes the file's cached data whichever
    // descriptor wrote it. Files that cannot be opened are skipped.
    const int fd = ::open(e.path().c_str(), O_RDONLY);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
}

// Blocks until the answer is there. A method that succeeds without a result gives a null Value, so
// callers need not tell the two apart.
Value call(rt::Runtime& rt, const api::RequestContext& ctx, std::uint16_t method, Map params) {
  auto out = rt::block_on(rt, api::dispatch(api::Request{0, method, std::move(params)}, ctx));
  if (!out)
    die("method " + std::to_string(method) + " failed: " + std::to_string(out.error().code) +
        " " + out.error().message.value_or(""));
  if (!*out) return Value::null();
  return std::move(**out);
}

void hello(rt::Runtime& rt, const api::RequestContext& ctx) {
  Map m;
  protocol::api::put(m, 1, Value::from_u64(api::IPC_MAJOR));
  protocol::api::put(m, 2, Value::from_u64(api::IPC_MINOR));
  protocol::api::put(m, 3, Value::from_text("bench"));
  call(rt, ctx, 0, std::move(m));
}

Map param(std::uint64_t key, Value v) {
  Map m;
  protocol::api::put(m, key, std::move(v));
  return m;
}

// Returns the first entry with the key, or null when the value is not a map or lacks the key. The
// pointer reaches into `map`, so the map must outlive it; do not pass a temporary and keep the
// result.
const Value* field(const Value& map, std::uint64_t key) {
  const auto* m = map.if_map();
  if (!m) return nullptr;
  for (const auto& e : *m)
    if (e.key == key) return &e.value;
  return nullptr;
}

}  // namespace vantor::bench
