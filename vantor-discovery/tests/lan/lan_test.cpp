// The built-in mDNS backend and the discovery service between two network namespaces
// joined by a veth pair: each side sees the other's announcement, a TXT change, and a
// withdrawal; two discovery services find each other's peer ids by their tags.
#include <gtest/gtest.h>

#include "crypto/derive.hpp"
#include "discovery/backend.hpp"
#include "discovery/service.hpp"
#include "netns.hpp"

namespace vantor::discovery {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// One side: a runtime whose threads live in the namespace, and its backend.
struct Node {
  const netns::Side& side;
  std::unique_ptr<rt::Runtime> rt;
  std::optional<backend::Started> started;

  explicit Node(const netns::Side& s) : side(s) {
    rt = s.make([] { return std::make_unique<rt::Runtime>(2, 1); });
    side.run_inside([&] {
      auto got = backend::run(*rt);
      EXPECT_TRUE(got) << (got ? "" : got.error().display());
      if (got) started.emplace(std::move(*got));
    });
  }
  ~Node() {
    started.reset();
    rt.reset();
  }
};

// The first browse event within `limit` that `match` accepts; others are skipped.
std::optional<BrowseEvent> wait_browse(rt::Runtime& rt, rt::Receiver<BrowseEvent>& rx,
                                       const std::function<bool(const BrowseEvent&)>& match,
                                       std::chrono::seconds limit = 20s) {
  const auto deadline = rt::Clock::now() + limit;
  for (;;) {
    auto got = rt::block_on(rt, [&]() -> awaitable<std::optional<std::optional<BrowseEvent>>> {
      co_return co_await rt::receive_until(rx.inbox(), deadline);
    }());
    if (!got || !*got) return std::nullopt;
    if (match(**got)) return std::move(**got);
  }
}

std::string txt_value(const ResolvedAnnouncement& a, const std::string& key) {
  for (const auto& e : a.txt)
    if (e.key == key && e.value) return std::string(e.value->begin(), e.value->end());
  return {};
}

bool resolved_with_tag(const BrowseEvent& ev, const std::string& label, const std::string& tag) {
  const auto* r = std::get_if<browse::Resolved>(&ev);
  return r && r->announcement.name == label && txt_value(r->announcement, "t") == tag &&
         !r->announcement.addresses.empty();
}

TEST(LanDiscovery, AnnouncementTxtChangeAndWithdrawalAcrossTheLink) {
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  Node a((*pair)->a());
  Node b((*pair)->b());
  ASSERT_TRUE(a.started && b.started);

  const std::string label = "0f3a9c2d71b4e865";
  const Registration first{label, "abcdefghijklmnop", 7001};
  ASSERT_TRUE(b.started->backend->register_service(first));
  auto seen = wait_browse(*a.rt, a.started->browse, [&](const BrowseEvent& ev) {
    return resolved_with_tag(ev, label, first.tag);
  });
  ASSERT_TRUE(seen) << "A never resolved B's announcement";
  const auto& ann = std::get<browse::Resolved>(*seen).announcement;
  EXPECT_EQ(ann.port, 7001);
  ASSERT_EQ(ann.txt.size(), 2u);
  EXPECT_EQ(ann.txt[0].key, "v") << "TXT entries keep their order";
  EXPECT_EQ(ann.txt[1].key, "t");
  EXPECT_NE(std::find(ann.addresses.begin(), ann.addresses.end(), (*pair)->b().v4), ann.addresses.end());

  const Registration second{label, "qrstuvwxyz234567", 7001};
  ASSERT_TRUE(b.started->backend->register_service(second));
  EXPECT_TRUE(wait_browse(*a.rt, a.started->browse, [&](const BrowseEvent& ev) {
    return resolved_with_tag(ev, label, second.tag);
  })) << "the TXT change was not seen";

  ASSERT_TRUE(b.started->backend->unregister_service());
  EXPECT_TRUE(wait_browse(*a.rt, a.started->browse, [&](const BrowseEvent& ev) {
    const auto* r = std::get_if<browse::Removed>(&ev);
    return r && r->name == label;
  })) << "the withdrawal did not arrive as a removal";
}

TEST(LanDiscovery, ServicesFindEachOthersPeerIdsByTag) {
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  Node a((*pair)->a());
  Node b((*pair)->b());
  ASSERT_TRUE(a.started && b.started);
  const SecretArray<32> secret_a(Bytes(32, 0xa1));
  const SecretArray<32> secret_b(Bytes(32, 0xb2));

  auto start = [](Node& n, std::uint16_t port, const SecretArray<32>& own, std::string peer,
                  const SecretArray<32>& theirs) {
    std::vector<service::PeerSecret> peers;
    peers.push_back(service::PeerSecret{std::move(peer), theirs});
    return service::start(*n.rt, std::move(n.started->backend), std::move(n.started->browse), port, own,
                          std::move(peers));
  };
  auto sa = start(a, 7001, secret_a, "peer-b", secret_b);
  auto sb = start(b, 7002, secret_b, "peer-a", secret_a);
  ASSERT_TRUE(sa && sb);

  auto found = [&](Node& n, service::Started& s, const std::string& peer, SocketAddr at) {
    const auto deadline = rt::Clock::now() + 20s;
    for (;;) {
      auto got = rt::block_on(*n.rt, [&]() -> awaitable<std::optional<std::optional<service::DiscoveryEvent>>> {
        co_return co_await rt::receive_until(s.events.inbox(), deadline);
      }());
      if (!got || !*got) return false;
      const auto* f = std::get_if<service::event::Found>(&**got);
      if (f && f->peer_id == peer && std::find(f->addresses.begin(), f->addresses.end(), at) != f->addresses.end())
        return true;
    }
  };
  SocketAddr b_at = (*pair)->b().v4;
  b_at.port = 7002;
  SocketAddr a_at = (*pair)->a().v4;
  a_at.port = 7001;
  EXPECT_TRUE(found(a, *sa, "peer-b", b_at));
  EXPECT_TRUE(found(b, *sb, "peer-a", a_at));

  rt::block_on(*a.rt, sa->handle.stop());
  rt::block_on(*b.rt, sb->handle.stop());
}

TEST(LanDiscovery, AnOutsideBrowserListsTheAnnouncementInOrder) {
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  if (!(*pair)->a().exec("which avahi-browse")) GTEST_SKIP() << "avahi-browse (avahi-utils) is not installed";
  Node b((*pair)->b());
  ASSERT_TRUE(b.started);
  ASSERT_TRUE(b.started->backend->register_service({"0f3a9c2d71b4e865", "abcdefghijklmnop", 7001}));
  // avahi-browse needs a daemon, and the daemon a system bus: run private ones in namespace A.
  auto out = (*pair)->a().exec(
      "sh -c 'd=$(mktemp -d); export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$d/bus; "
      "dbus-daemon --config-file=/usr/share/dbus-1/system.conf --address=$DBUS_SYSTEM_BUS_ADDRESS "
      "--fork --nopidfile --print-pid=3 3>$d/pid >/dev/null 2>&1; "
      "avahi-daemon --no-drop-root --no-chroot -D >/dev/null 2>&1; sleep 2; "
      "timeout 15 avahi-browse -rpt _brindlex._udp; avahi-daemon -k; kill $(cat $d/pid); rm -rf $d'");
  ASSERT_TRUE(out);
  // avahi-browse prints a TXT record's strings last to first (checked against avahi-publish),
  // so wire order v, t reads back as t, v.
  EXPECT_NE(out->find("\"t=abcdefghijklmnop\" \"v=1\""), std::string::npos) << *out;
}

}  // namespace
}  // namespace vantor::discovery
