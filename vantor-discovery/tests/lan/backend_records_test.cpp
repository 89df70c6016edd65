// The built-in backend against what a LAN may really send: a flood of junk instances,
// a service record withdrawn while its pointer stays, and our own address records
// while the interfaces change. Side B runs a bare avahi-core responder that the test
// drives record by record; side A runs the backend under test.
#include <gtest/gtest.h>

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/publish.h>
#include <avahi-core/rr.h>

#include "discovery/backend.hpp"
#include "netns.hpp"

namespace vantor::discovery {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

constexpr const char* TYPE = "_brindlex._udp";

// A responder publishing whatever records the test asks for, inside one namespace.
class RawResponder {
 public:
  explicit RawResponder(const netns::Side& side) {
    side.run_inside([&] {
      poll_ = avahi_threaded_poll_new();
      AvahiServerConfig cfg;
      avahi_server_config_init(&cfg);
      cfg.publish_addresses = 0;
      cfg.publish_hinfo = 0;
      cfg.publish_workstation = 0;
      cfg.publish_domain = 0;
      cfg.disallow_other_stacks = 0;
      int error = 0;
      server_ = avahi_server_new(avahi_threaded_poll_get(poll_), &cfg, nullptr, nullptr, &error);
      avahi_server_config_free(&cfg);
      if (server_) avahi_threaded_poll_start(poll_);
    });
  }
  ~RawResponder() {
    if (poll_) avahi_threaded_poll_stop(poll_);
    for (auto* g : groups_) avahi_s_entry_group_free(g);
    if (server_) avahi_server_free(server_);
    if (poll_) avahi_threaded_poll_free(poll_);
  }
  bool ok() const { return server_ != nullptr; }

  // A whole announcement (pointer, service and TXT records) in one group.
  AvahiSEntryGroup* service(const std::string& label, const std::vector<std::string>& txt, std::uint16_t port) {
    Locked l(poll_);
    auto* g = group();
    AvahiStringList* list = nullptr;
    for (auto it = txt.rbegin(); it != txt.rend(); ++it) list = avahi_string_list_add(list, it->c_str());
    const std::string host = label + ".local";
    int rc = avahi_server_add_service_strlst(server_, g, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                             label.c_str(), TYPE, nullptr, host.c_str(), port, list);
    avahi_string_list_free(list);
    if (rc >= 0) rc = avahi_s_entry_group_commit(g);
    EXPECT_GE(rc, 0);
    return g;
  }
  // The pointer record alone, in a group of its own.
  AvahiSEntryGroup* pointer(const std::string& label) {
    Locked l(poll_);
    auto* g = group();
    AvahiRecord* r = avahi_record_new_full("_brindlex._udp.local", AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_PTR, 4500);
    r->data.ptr.name = avahi_strdup(full_name(label).c_str());
    int rc = avahi_server_add(server_, g, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), r);
    avahi_record_unref(r);
    if (rc >= 0) rc = avahi_s_entry_group_commit(g);
    EXPECT_GE(rc, 0);
    return g;
  }
  // The service and TXT records alone, in a group of their own.
  AvahiSEntryGroup* service_records(const std::string& label, const std::vector<std::string>& txt, std::uint16_t port) {
    Locked l(poll_);
    auto* g = group();
    const std::string name = full_name(label);
    AvahiRecord* srv = avahi_record_new_full(name.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_SRV, 120);
    srv->data.srv.priority = 0;
    srv->data.srv.weight = 0;
    srv->data.srv.port = port;
    srv->data.srv.name = avahi_strdup((label + ".local").c_str());
    AvahiRecord* t = avahi_record_new_full(name.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_TXT, 4500);
    AvahiStringList* list = nullptr;
    for (auto it = txt.rbegin(); it != txt.rend(); ++it) list = avahi_string_list_add(list, it->c_str());
    t->data.txt.string_list = list;
    int rc = avahi_server_add(server_, g, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_UNIQUE, srv);
    if (rc >= 0) rc = avahi_server_add(server_, g, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_UNIQUE, t);
    avahi_record_unref(srv);
    avahi_record_unref(t);
    if (rc >= 0) rc = avahi_s_entry_group_commit(g);
    EXPECT_GE(rc, 0);
    return g;
  }
  void withdraw(AvahiSEntryGroup* g) {
    Locked l(poll_);
    avahi_s_entry_group_reset(g);
  }

 private:
  struct Locked {
    explicit Locked(AvahiThreadedPoll* p) : p(p) { avahi_threaded_poll_lock(p); }
    ~Locked() { avahi_threaded_poll_unlock(p); }
    AvahiThreadedPoll* p;
  };
  static std::string full_name(const std::string& label) { return label + "._brindlex._udp.local"; }
  AvahiSEntryGroup* group() {
    auto* g = avahi_s_entry_group_new(server_, nullptr, nullptr);
    groups_.push_back(g);
    return g;
  }
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  std::vector<AvahiSEntryGroup*> groups_;
};

struct Browsing {
  std::unique_ptr<rt::Runtime> rt;
  std::optional<backend::Started> started;
  explicit Browsing(const netns::Side& s) {
    rt = s.make([] { return std::make_unique<rt::Runtime>(2, 1); });
    s.run_inside([&] {
      auto got = backend::run(*rt);
      EXPECT_TRUE(got) << (got ? "" : got.error().display());
      if (got) started.emplace(std::move(*got));
    });
  }
  ~Browsing() {
    started.reset();
    rt.reset();
  }
  // Every browse event until `match` accepts one or `limit` passes; whether one did.
  bool until(const std::function<bool(const BrowseEvent&)>& match, std::chrono::seconds limit = 20s) {
    const auto deadline = rt::Clock::now() + limit;
    for (;;) {
      auto got = rt::block_on(*rt, [&]() -> awaitable<std::optional<std::optional<BrowseEvent>>> {
        co_return co_await rt::receive_until(started->browse.inbox(), deadline);
      }());
      if (!got || !*got) return false;
      if (match(**got)) return true;
    }
  }
};

bool resolved(const BrowseEvent& ev, const std::string& label) {
  const auto* r = std::get_if<browse::Resolved>(&ev);
  return r && r->announcement.name == label;
}
bool removed(const BrowseEvent& ev, const std::string& label) {
  const auto* r = std::get_if<browse::Removed>(&ev);
  return r && r->name == label;
}

const std::vector<std::string> PEER_TXT{"v=1", "t=abcdefghijklmnop"};

// More junk instances than the backend follows at once come first; a peer announced
// after them is still seen.
TEST(MdnsBackendRecords, JunkInstancesDoNotHideAPeer) {
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  Browsing a((*pair)->a());
  RawResponder b((*pair)->b());
  ASSERT_TRUE(a.started && b.ok());
  a.started->backend->set_wanted_tags({"abcdefghijklmnop"});

  for (int i = 0; i < 300; ++i) {
    char label[17];
    std::snprintf(label, sizeof label, "%016x", 0x1000 + i);
    b.service(label, {"v=1", "t=zzzzzzzzzzzzzzzz"}, 9);
  }
  // Let the junk arrive first (its own events, if any, are read and dropped).
  a.until([](const BrowseEvent&) { return false; }, 5s);
  b.service("00000000000c0ffe", PEER_TXT, 7001);
  // About a second (the responder's probing), loaded or not, while both responders get
  // their turns. Starved of the processor, they drop datagrams from full socket buffers,
  // and a lost announcement comes again only with the browser's next query, seconds
  // later: 12-17 s at 8 busy loops a core. The limit only tells a peer lost for good.
  EXPECT_TRUE(a.until([](const BrowseEvent& ev) { return resolved(ev, "00000000000c0ffe"); }, 120s))
      << "the peer's announcement was lost among the junk";
}

// The peer's service record goes (its pointer record may live on for an hour): the
// instance is gone now.
TEST(MdnsBackendRecords, AWithdrawnServiceRecordRemovesTheInstance) {
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  Browsing a((*pair)->a());
  RawResponder b((*pair)->b());
  ASSERT_TRUE(a.started && b.ok());

  const std::string label = "00000000000beef1";
  b.pointer(label);
  auto* records = b.service_records(label, PEER_TXT, 7001);
  ASSERT_TRUE(a.until([&](const BrowseEvent& ev) { return resolved(ev, label); }));
  b.withdraw(records);
  EXPECT_TRUE(a.until([&](const BrowseEvent& ev) { return removed(ev, label); }))
      << "a peer without a service record stayed found";
}

// Interfaces change on B (a veth pair appears, the link's veth gains an address): the address
// record that stays is never withdrawn, and the new one is announced.
TEST(MdnsBackendRecords, AnInterfaceChangeKeepsTheAddressesThatStay) {
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  const auto& side_b = (*pair)->b();
  Browsing a((*pair)->a());
  Browsing b(side_b);
  ASSERT_TRUE(a.started && b.started);
  const std::string label = "0000000000addede";
  ASSERT_TRUE(b.started->backend->register_service(Registration{label, "abcdefghijklmnop", 7001}));
  const auto veth = side_b.v4;
  auto has = [](const BrowseEvent& ev, const SocketAddr& ip) {
    const auto& got = std::get<browse::Resolved>(ev).announcement.addresses;
    return std::find(got.begin(), got.end(), ip) != got.end();
  };
  ASSERT_TRUE(a.until([&](const BrowseEvent& ev) { return resolved(ev, label) && has(ev, veth); }));

  ASSERT_TRUE(side_b.exec("ip link add brxv0 type veth peer name brxv1"));
  ASSERT_TRUE(side_b.exec("ip link set brxv0 up"));
  ASSERT_TRUE(side_b.exec("ip addr add 10.251.0.22/24 dev " + side_b.device));
  const auto added = *SocketAddr::parse("10.251.0.22:0");
  bool lost_veth = false;
  const bool joined = a.until([&](const BrowseEvent& ev) {
    if (removed(ev, label)) lost_veth = true;
    if (!resolved(ev, label)) return false;
    if (!has(ev, veth)) lost_veth = true;
    return has(ev, added);
  });
  EXPECT_FALSE(lost_veth) << "the address that stayed was withdrawn";
  EXPECT_TRUE(joined) << "the new address was not announced";
}

}  // namespace
}  // namespace vantor::discovery
