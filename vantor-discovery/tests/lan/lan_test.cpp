// The built-in mDNS backend and the discovery service between two network namespaces
// joined by a veth pair: each side sees the other's announcement, a TXT change, and a
// withdrawal; two discovery services find each other's peer ids by their tags.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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
  // Addresses arrive record by record: wait for the one the veth carries, not just any.
  auto seen = wait_browse(*a.rt, a.started->browse, [&](const BrowseEvent& ev) {
    if (!resolved_with_tag(ev, label, first.tag)) return false;
    const auto& got = std::get<browse::Resolved>(ev).announcement.addresses;
    return std::find(got.begin(), got.end(), (*pair)->b().v4) != got.end();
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

// A plain DNS query over UDP (a legacy unicast mDNS query) for the instance's TXT
// record: its wire bytes, whatever our own browser makes of them. None without answer.
std::optional<Bytes> query_txt(const std::string& instance, const SocketAddr& responder) {
  Bytes q{0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const std::string& label : {instance, std::string("_brindlex"), std::string("_udp"), std::string("local")}) {
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 16, 0, 1});  // TXT, IN
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_storage to{};
  SocketAddr dest = responder;
  dest.port = 5353;
  const auto len = dest.to_native(&to);
  std::optional<Bytes> out;
  for (int attempt = 0; attempt < 10 && !out; ++attempt) {  // the record appears once probing is over
    if (::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), static_cast<socklen_t>(len)) < 0) break;
    Bytes buf(1500);
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 12 || buf[0] != 0x12 || buf[1] != 0x34 || ((buf[6] << 8) | buf[7]) == 0) continue;
    buf.resize(static_cast<std::size_t>(n));
    // Skip the question, then read the first answer's data.
    std::size_t i = 12;
    while (i < buf.size() && buf[i] != 0) i += buf[i] + 1u;
    i += 5;
    if (i + 2 > buf.size()) continue;
    if ((buf[i] & 0xc0) == 0xc0) {
      i += 2;
    } else {
      while (i < buf.size() && buf[i] != 0) i += buf[i] + 1u;
      ++i;
    }
    if (i + 10 > buf.size()) continue;
    const std::size_t rdlen = (buf[i + 8] << 8) | buf[i + 9];
    if (i + 10 + rdlen > buf.size()) continue;
    out = Bytes(buf.begin() + static_cast<std::ptrdiff_t>(i + 10),
                buf.begin() + static_cast<std::ptrdiff_t>(i + 10 + rdlen));
  }
  ::close(fd);
  return out;
}

TEST(LanDiscovery, AnOutsideQueryGetsTheTxtEntriesInOrder) {
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  Node b((*pair)->b());
  ASSERT_TRUE(b.started);
  ASSERT_TRUE(b.started->backend->register_service({"0f3a9c2d71b4e865", "abcdefghijklmnop", 7001}));
  std::optional<Bytes> txt;
  (*pair)->a().run_inside([&] { txt = query_txt("0f3a9c2d71b4e865", (*pair)->b().v4); });
  ASSERT_TRUE(txt) << "no answer to a plain query from the other namespace";
  const std::string want = std::string("\x03v=1") + "\x12t=abcdefghijklmnop";
  EXPECT_EQ(std::string(txt->begin(), txt->end()), want);
}

TEST(LanDiscovery, AnOutsideBrowserListsTheAnnouncement) {
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  if (!(*pair)->a().exec("which avahi-browse")) GTEST_SKIP() << "avahi-browse (avahi-utils) is not installed";
  Node b((*pair)->b());
  ASSERT_TRUE(b.started);
  ASSERT_TRUE(b.started->backend->register_service({"0f3a9c2d71b4e865", "abcdefghijklmnop", 7001}));
  // avahi-browse needs a daemon, and the daemon a system bus: run private ones in namespace A.
  // The daemon gives a resolve a few seconds, which a busy machine can miss ("Timeout
  // reached"): the browse is run again, a bounded number of times, until one resolves.
  auto out = (*pair)->a().exec(
      "sh -c 'd=$(mktemp -d); export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$d/bus; "
      "dbus-daemon --config-file=/usr/share/dbus-1/system.conf --address=$DBUS_SYSTEM_BUS_ADDRESS "
      "--fork --nopidfile --print-pid=3 3>$d/pid >/dev/null 2>&1; "
      "avahi-daemon --no-drop-root --no-chroot -D >/dev/null 2>&1; sleep 2; "
      "for i in 1 2 3 4 5 6; do out=$(timeout 30 avahi-browse -rpt _brindlex._udp 2>&1); "
      "case \"$out\" in *t=abcdefghijklmnop*) break;; esac; done; echo \"$out\"; "
      "avahi-daemon -k; kill $(cat $d/pid); rm -rf $d'");
  ASSERT_TRUE(out);
  // avahi-browse prints a TXT record's strings last to first (checked against avahi-publish),
  // so wire order v, t reads back as t, v.
  EXPECT_NE(out->find("\"t=abcdefghijklmnop\" \"v=1\""), std::string::npos) << *out;
}

}  // namespace
}  // namespace vantor::discovery
