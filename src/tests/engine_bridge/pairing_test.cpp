// Pairing two engines through their bridges: one invites, the other joins with the
// link read back from the invitation's QR drawing, both confirm the digits; then a file
// offer travels the transfer commands and events (notify, offer, accept, reveal).
#include "engine_bridge/bridge.hpp"
#include "engine_bridge/host.hpp"
#include "support.hpp"

namespace brindlex::engine_bridge::testing {
namespace {

namespace rt = vantor::rt;

// Blocks the test thread until the task has finished on the given runtime, so the steps below can
// be written one after another. The task must belong to the host whose runtime is passed.
template <class T>
T run(rt::Runtime& r, boost::asio::awaitable<T> task) {
  return rt::block_on(r, std::move(task));
}

struct Host {
  explicit Host(const BridgeEnv& env) {
    sink = std::make_shared<RecordingSink>();
    handle = spawn_host(rt, env.host_config(), sink);
  }
  // The bridge is shut down while the runtime can still run the task. A host that never got a
  // bridge has nothing to stop.
  ~Host() {
    if (handle.bridge) run(rt, handle.bridge->shutdown());
  }
  // Dereferences without a check, so it may be called only when spawning produced a bridge.
  EngineBridge& bridge() { return *handle.bridge; }
  // Declared first and therefore destroyed last, after the handle and the sink that its work may
  // use.
  rt::Runtime rt{2, 2};
  std::shared_ptr<RecordingSink> sink;
  HostHandle handle;
};

// Parses the drawing's path and lets the scanner read it.
std::optional<std::string> scan(const InviteAnswer& inv, const fs::path& dir) {
  // The picture has a quiet margin of 4 modules on every side and 6 pixels per module: a 25-module
  // code gives (25 + 8) * 6 = 198 pixels.
  const int n = static_cast<int>(inv.qr_size), scale = 6, quiet = 4, side = (n + 2 * quiet) * scale;
  std::vector<std::vector<bool>> g(n, std::vector<bool>(n));
  int x = 0, y = 0, len = 0;
  const char* p = inv.qr_path.c_str();
  // Each subpath is one horizontal run of dark modules. "M2 3h4v1h-4z" marks columns 2 to 5 of row
  // 3; the width of the way back is read but discarded, which is why three values are expected.
  while (std::sscanf(p, "M%d %dh%dv1h-%*dz", &x, &y, &len) == 3) {
    for (int i = 0; i < len; ++i) g[y][x + i] = true;
    p = std::strchr(p, 'z') + 1;
  }
  const auto file = dir / "invite.pgm";
  {
    // The inner scope closes the stream, so the whole image is on disk before the scanner opens
    // it.
    std::ofstream out(file, std::ios::binary);
    out << "P5\n" << side << " " << side << "\n255\n";
    for (int py = 0; py < side; ++py)
      for (int px = 0; px < side; ++px) {
        // Pixels 0 to 23 map to modules -4 to -1, the margin, and pixel 24 is the first of module
        // 0.
        const int mx = px / scale - quiet, my = py / scale - quiet;
        // The range checks stand before the grid access, so margin pixels become white without
        // indexing outside the grid.
        out.put(static_cast<char>(mx >= 0 && my >= 0 && mx < n && my < n && g[my][mx] ? 0 : 255));
      }
  }
  const auto text = dir / "link.txt";
  if (std::system(("zbarimg --raw -q " + file.string() + " > " + text.string()).c_str()) != 0) return std::nullopt;
  std::ifstream in(text);
  std::string link;
  // Reading one line also drops the line break that the scanner prints after the link.
  std::getline(in, link);
  fs::remove(text);
  return link;
}

// Requires the digits as well as the state, so the test may dereference sas once this has held.
bool has_sas(const ev::EngineSnapshot& s) {
  return std::any_of(s.pairings.begin(), s.pairings.end(),
                     [](const ev::Pairing& p) { return p.state == ev::PairingState::sas && p.sas; });
}

// Answers carry handles as hex text while Confirm takes bytes. The text needs at least 32 hex
// digits; with less, substr or stoi throws.
Id16 raw_handle(const std::string& hex) {
  Id16 h{};
  for (int i = 0; i < 16; ++i) h[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
  return h;
}

TEST(PairingThroughBridges, InviteJoinConfirmThenOfferAFile) {
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg is not installed";
  BridgeEnv env_a, env_b;
  Host a(env_a), b(env_b);
  ASSERT_TRUE(a.sink->wait_state(running_embedded));
  ASSERT_TRUE(b.sink->wait_state(running_embedded));
  // Both names are set before the pairing starts, because the outcome is expected to carry the
  // other side's name.
  ASSERT_TRUE(run(a.rt, a.bridge().trust_call(req::SetDisplayName{"Alpha"})));
  ASSERT_TRUE(run(b.rt, b.bridge().trust_call(req::SetDisplayName{"Bravo"})));

  auto invited = run(a.rt, a.bridge().pairing_call(req::Invite{}));
  ASSERT_TRUE(invited);
  const auto inv = std::get<InviteAnswer>(*invited);
  auto link = scan(inv, env_a.root());
  ASSERT_TRUE(link);
  ASSERT_FALSE(link->empty());

  auto joined = run(b.rt, b.bridge().pairing_call(req::Join{*link}));
  ASSERT_TRUE(joined) << int(joined.error().kind) << " " << joined.error().code;
  const auto join_handle = std::get<Joined>(*joined).handle;

  // Both sides must reach the digits before either is read, as each learns of the other's progress
  // in its own time.
  ASSERT_TRUE(a.sink->wait_state(has_sas));
  ASSERT_TRUE(b.sink->wait_state(has_sas));
  const auto sas_a = *a.bridge().snapshot().pairings.front().sas;
  const auto sas_b = *b.bridge().snapshot().pairings.front().sas;
  EXPECT_EQ(sas_a, sas_b);

  // Each side confirms under its own handle, the inviter with the one from the invitation and the
  // joiner with the one from the join answer.
  ASSERT_TRUE(run(a.rt, a.bridge().pairing_call(req::Confirm{raw_handle(inv.handle), true})));
  ASSERT_TRUE(run(b.rt, b.bridge().pairing_call(req::Confirm{raw_handle(join_handle), true})));
  auto done = [](const RecordingSink::Calls& c) {
    return std::any_of(c.pairings.begin(), c.pairings.end(), [](const ev::PairingOutcome& o) { return o.success; });
  };
  ASSERT_TRUE(a.sink->wait(done));
  ASSERT_TRUE(b.sink->wait(done));
  auto outcome_a = a.sink->calls().pairings.back();
  EXPECT_EQ(outcome_a.handle, inv.handle);
  ASSERT_TRUE(outcome_a.peer);
  EXPECT_EQ(outcome_a.peer->name, "Bravo");
  EXPECT_FALSE(outcome_a.error);

  // Each side lists the other, and the finished pairing is gone from both lists.
  EXPECT_TRUE(a.sink->wait_state([](const ev::EngineSnapshot& s) { return s.peers.size() == 1 && s.pairings.empty(); }));
  EXPECT_TRUE(b.sink->wait_state([](const ev::EngineSnapshot& s) { return s.peers.size() == 1 && s.pairings.empty(); }));
  const auto peer_b = b.bridge().snapshot().own->peer_id;
  const auto peer_a = a.bridge().snapshot().own->peer_id;
  EXPECT_EQ(a.bridge().snapshot().peers.front().peer_id, peer_b);

  // A file offered by B waits on A: notification with B's name, an offer in the snapshot.
  const auto file = env_b.root() / "note.txt";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // offered.
  std::ofstream(file) << "hello over the bridge";
  auto sent = run(b.rt, b.bridge().transfer_call(req::Send{peer_a, file}));
  ASSERT_TRUE(sent) << int(sent.error().kind) << " " << sent.error().code;
  // The send command returns on B's side, so A's notification has to be waited for.
  ASSERT_TRUE(a.sink->wait([](const RecordingSink::Calls& c) { return !c.notified.empty(); }));
  auto [offer, name] = a.sink->calls().notified.front();
  EXPECT_EQ(name, std::optional<std::string>("Bravo"));
  EXPECT_EQ(offer.file_name, "note.txt");
  EXPECT_EQ(offer.peer_id, peer_b);
  // Both sides must use the same transfer id, since A accepts and reveals by B's peer id together
  // with this number.
  EXPECT_EQ(offer.transfer_id, std::get<SentAnswer>(*sent).transfer_id);
  EXPECT_TRUE(a.sink->wait_state([](const ev::EngineSnapshot& s) { return s.pending_offers.size() == 1; }));
  auto offers = a.sink->calls().transfers;
  EXPECT_TRUE(std::any_of(offers.begin(), offers.end(), [](const ev::TransferChange& t) { return t.offer; }));

  // Accepted into a folder of our own; the offer leaves the snapshot and the file can be revealed.
  const auto into = env_a.root() / "received";
  fs::create_directories(into);
  ASSERT_TRUE(run(a.rt, a.bridge().transfer_call(req::Accept{peer_b, offer.transfer_id, into})));
  // Accepting only starts the transfer; revealing has to wait until a change reports it completed.
  ASSERT_TRUE(a.sink->wait([](const RecordingSink::Calls& c) {
    return std::any_of(c.transfers.begin(), c.transfers.end(),
                       [](const ev::TransferChange& t) { return t.transfer.state == ev::TransferViewState::completed; });
  }));
  EXPECT_TRUE(a.sink->wait_state([](const ev::EngineSnapshot& s) { return s.pending_offers.empty(); }));
  auto revealed = run(a.rt, a.bridge().transfer_call(req::Reveal{peer_b, offer.transfer_id}));
  ASSERT_TRUE(revealed) << int(revealed.error().kind) << " " << revealed.error().code;
  // Only the file name is compared, so this does not pin down the folder.
  EXPECT_EQ(std::get<RevealAnswer>(*revealed).path.filename(), "note.txt");
}

}  // namespace
}  // namespace brindlex::engine_bridge::testing
