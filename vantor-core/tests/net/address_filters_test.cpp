/*
 * Checks how network addresses are judged and ordered: which adapters count as virtual, which
 * addresses an invite offers, how an address is ranked, and which addresses of a received link are
 * tried. The tests are tables of cases. The helpers turn short texts into addresses and
 * interfaces, and the results back into texts, so a case compares the whole list, including order
 * and repeats. The classes in the AddressClass table also explain the order expected in
 * UsableLinkAddresses.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/net/address_filters.hpp"

namespace vantor::engine::net {
namespace {

SocketAddr ip(const std::string& text, std::uint16_t port = 0) {
  const bool v6 = text.find(':') != std::string::npos;
  auto a = SocketAddr::parse(v6 ? "[" + text + "]:" + std::to_string(port) : text + ":" + std::to_string(port));
  EXPECT_TRUE(a) << text;
  return a ? *a : SocketAddr{};
}

LocalInterface iface(std::string name, const std::string& addr, bool up = true, bool p2p = false) {
  // LocalInterface takes p2p before up, the reverse of this helper's parameters. Keep the swap, or
  // a case meant to be down would become a point-to-point adapter that is down by default order.
  return LocalInterface{std::move(name), ip(addr), p2p, up};
}

std::vector<std::string> texts(const std::vector<SocketAddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.to_string());
  return out;
}

TEST(VirtualAdapter, NamesAndFragments) {
  struct Case {
    const char* name;
    bool virt;
  };
  // The close pairs matter: the asterisk alone separates the first two kinds of name, and
  // "TAILSCALE" beside "tailscale0" shows that case is ignored.
  const Case cases[] = {
      {"Local Area Connection* 12", true}, {"Local Area Connection 2", false}, {"TAILSCALE", true},
      {"Loopback Pseudo-Interface 1", true}, {"vEthernet (WSL)", true}, {"Wi-Fi", false},
      {"Ethernet", false}, {"eth0", false}, {"wlan0", false}, {"enp3s0", false},
      {"docker0", true}, {"veth1a2b3c", true}, {"br-0f3a9c2d", true}, {"virbr0", true}, {"vnet3", true},
      {"tun0", true}, {"tap0", true}, {"wg0", true}, {"tailscale0", true}, {"zt5u4y6abc", true},
      {"vmnet8", true}, {"vboxnet0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_virtual_adapter(c.name), c.virt) << c.name;
}

TEST(InviteAddresses, UnspecifiedListenPicksAndOrders) {
  struct Case {
    const char* name;
    SocketAddr listen;
    std::vector<LocalInterface> ifs;
    std::vector<std::string> want;
  };
  std::vector<LocalInterface> ten;
  // Fed in from .10 down to .1. Expecting .1 to .8 shows that sorting comes before the cut to
  // eight, which would otherwise keep .10 to .3, and that the order is numeric: as text, .10 would
  // come before .2.
  for (int i = 10; i > 0; --i) ten.push_back(iface("eth" + std::to_string(i), "192.168.1." + std::to_string(i)));
  const Case cases[] = {
      {"virtual adapter loses to the real one", ip("0.0.0.0", 50000),
       {iface("vEthernet (WSL)", "172.23.16.1"), iface("Wi-Fi", "192.168.1.20")},
       {"192.168.1.20:50000"}},
      {"only virtual or tunnel adapters: used, by rank", ip("0.0.0.0", 7),
       {iface("wg0", "10.8.0.2"), iface("ppp0", "100.70.1.1", true, true), iface("docker0", "172.17.0.1"),
        iface("tailscale0", "192.168.200.1")},
       {"192.168.200.1:7", "10.8.0.2:7", "172.17.0.1:7", "100.70.1.1:7"}},
      {"only loopback up", ip("0.0.0.0", 9), {iface("lo", "127.0.0.1"), iface("eth0", "192.168.1.2", false)},
       {"127.0.0.1:9"}},
      {"loopback of both families under [::]", ip("::", 9), {iface("lo", "::1"), iface("lo", "127.0.0.1")},
       {"127.0.0.1:9", "[::1]:9"}},
      {"an address two adapters report comes once", ip("0.0.0.0", 5),
       {iface("a", "192.168.1.5"), iface("b", "192.168.1.5")}, {"192.168.1.5:5"}},
      {"0.0.0.0 never offers IPv6", ip("0.0.0.0", 5), {iface("eth0", "2001:db8::5")}, {}},
      {"link-local, multicast and down entries are skipped", ip("::", 5),
       {iface("eth0", "169.254.1.1"), iface("eth0", "fe80::1"), iface("eth1", "10.0.0.3", false),
        iface("eth2", "2001:db8::7"), iface("eth3", "10.0.0.4")},
       {"10.0.0.4:5", "[2001:db8::7]:5"}},
      {"ranks: 192.168, 10, 172.16/12, 172.17, other v4, v6", ip("::", 1),
       {iface("a", "2001:db8::1"), iface("b", "8.8.8.8"), iface("c", "172.17.0.9"), iface("d", "172.20.0.1"),
        iface("e", "10.1.1.1"), iface("f", "192.168.0.9")},
       {"192.168.0.9:1", "10.1.1.1:1", "172.20.0.1:1", "172.17.0.9:1", "8.8.8.8:1", "[2001:db8::1]:1"}},
      {"at most eight", ip("0.0.0.0", 2), ten,
       {"192.168.1.1:2", "192.168.1.2:2", "192.168.1.3:2", "192.168.1.4:2", "192.168.1.5:2", "192.168.1.6:2",
        "192.168.1.7:2", "192.168.1.8:2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(invite_addresses(c.listen, c.ifs)), c.want);
  }
}

TEST(InviteAddresses, SpecificListenStandsAlone) {
  struct Case {
    const char* name;
    SocketAddr listen;
    std::vector<LocalInterface> ifs;
    std::vector<std::string> want;
  };
  // The scope is set by hand because ip() gives it none from the text.
  SocketAddr scoped = ip("fe80::1", 4);
  scoped.scope_id = 3;
  // The result is the listen address itself or nothing. An address listed only on adapters that
  // are down is refused, one up entry is enough to offer it, and one that no adapter lists is
  // offered all the same.
  const Case cases[] = {
      {"loopback given", ip("127.0.0.1", 4), {iface("eth0", "192.168.1.20")}, {"127.0.0.1:4"}},
      {"loopback listed only down", ip("127.0.0.1", 4), {iface("lo", "127.0.0.1", false)}, {}},
      {"own address listed down", ip("192.168.1.20", 4), {iface("eth0", "192.168.1.20", false)}, {}},
      {"own address listed down and up", ip("192.168.1.20", 4),
       {iface("eth0", "192.168.1.20", false), iface("eth1", "192.168.1.20")}, {"192.168.1.20:4"}},
      {"address nobody lists", ip("192.168.1.20", 4), {}, {"192.168.1.20:4"}},
      {"link-local", scoped, {}, {}},
      {"broadcast", ip("255.255.255.255", 4), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(invite_addresses(c.listen, c.ifs)), c.want);
  }
}

TEST(AddressClass, Table) {
  struct Case {
    const char* addr;
    std::vector<const char*> own;
    int want;
  };
  const Case cases[] = {
      {"127.0.0.1", {}, 0},
      {"::1", {}, 0},
      {"192.168.1.7", {"192.168.1.20"}, 0},
      {"192.168.1.20", {"192.168.1.20"}, 1},  // an own address equal to it does not count
      {"192.168.1.7", {"192.168.2.20"}, 1},
      {"10.1.2.3", {}, 2},
      {"172.16.0.1", {}, 3},
      {"172.31.255.255", {}, 3},
      {"172.17.0.2", {}, 4},
      {"100.100.1.1", {}, 7},   // RFC 6598 shared space
      {"100.128.0.1", {}, 5},   // just outside it
      {"169.254.3.3", {}, 5},   // RFC 3927 ranks as any other IPv4 here
      {"255.255.255.255", {}, 7},
      {"224.0.0.251", {}, 7},
      {"0.0.0.0", {}, 7},
      {"8.8.8.8", {}, 5},
      {"2001:db8::5", {}, 6},
      {"fd00:251::2", {}, 6},  // RFC 4193
      {"2001:db8::5", {"2001:db8::1"}, 0},
      {"2001:db8::5", {"2001:db8:0:1::1"}, 6},
      {"fe80::1", {}, 7},
      {"ff02::fb", {}, 7},
      {"::", {}, 7},
      {"169.254.1.2", {"169.254.1.1"}, 5},  // own link-local never counts
      {"fe80::2", {"fe80::1"}, 7},
      {"127.0.0.5", {"10.0.0.1"}, 0},
      {"10.0.0.5", {"127.0.0.1", "0.0.0.0", "::1"}, 2},
      {"10.0.0.5", {"10.0.0.20"}, 0},
  };
  for (const auto& c : cases) {
    std::vector<SocketAddr> own;
    // Own addresses have port 0 and the tested one 7000, so the case of an equal own address shows
    // that ports are ignored in that comparison.
    for (auto o : c.own) own.push_back(ip(o));
    EXPECT_EQ(address_class(ip(c.addr, 7000), own), c.want) << c.addr;
  }
}

TEST(UsableLinkAddresses, FiltersAndOrdersStably) {
  struct Case {
    const char* name;
    std::vector<SocketAddr> link;
    std::vector<SocketAddr> own;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"broadcast kept at class 7, loopback dropped",
       {ip("255.255.255.255", 5), ip("127.0.0.1", 5), ip("10.0.0.5", 5)}, {},
       {"10.0.0.5:5", "255.255.255.255:5"}},
      {"unreachable kinds dropped",
       {ip("169.254.1.1", 5), ip("0.0.0.0", 5), ip("224.0.0.1", 5), ip("fe80::1", 5), ip("ff02::1", 5), ip("::", 5),
        ip("2001:db8::1", 5)},
       {}, {"[2001:db8::1]:5"}},
      {"a listed twice stays twice; equal class keeps link order",
       {ip("8.8.4.4", 1), ip("10.0.0.5", 1), ip("8.8.8.8", 1), ip("10.0.0.5", 1)}, {},
       {"10.0.0.5:1", "10.0.0.5:1", "8.8.4.4:1", "8.8.8.8:1"}},
      {"own subnet first", {ip("192.168.1.7", 3), ip("10.0.0.5", 3)}, {ip("10.0.0.20")},
       {"10.0.0.5:3", "192.168.1.7:3"}},
      {"loopback only: kept so a same-device link works", {ip("127.0.0.1", 8), ip("::1", 8)}, {},
       {"127.0.0.1:8", "[::1]:8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(usable_link_addresses(c.link, c.own)), c.want);
  }
}

}  // namespace
}  // namespace vantor::engine::net
