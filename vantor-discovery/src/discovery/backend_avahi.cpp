// The avahi-core side of the built-in backend. Everything avahi owns is touched on its
// poll thread or under its poll lock; browse results cross to the browse loop through
// a coalescing buffer (latest state per instance, in order of change; BrowseBuffer).
//
// Memory stays bounded on a hostile network without losing peers: record browsers run
// for at most MAX_TRACKED_INSTANCES instances; an instance whose TXT fails the record
// checks or carries no tag we look for keeps only its name (untracked), and so does one
// that comes while the table is full. Untracked names are looked at again, from the
// responder's cache, when a slot frees or the wanted tags change.
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "discovery/announcement.hpp"
#include "discovery/backend.hpp"
#include "discovery/browse_buffer.hpp"
#include "engine/net/address_filters.hpp"
#include "engine/net/local_addresses.hpp"
#include "rt/task.hpp"
#include "util/log.hpp"

namespace vantor::discovery::backend {

using boost::asio::awaitable;

namespace {

constexpr const char* SERVICE = "_brindlex._udp";
constexpr std::size_t MAX_ADDRESSES_PER_INSTANCE = 32;

std::string error_text(int code) { return avahi_strerror(code); }

constexpr std::string_view LOG = "vantor_discovery::backend";

// avahi-core talks about every interface it joins and every send that fails; that is
// debug detail here, never something for the user's log at warn level.
void avahi_to_log(AvahiLogLevel, const char* text) { log::debug(LOG, "responder", {{"text", text}}); }

awaitable<void> browse_loop(std::shared_ptr<BrowseBuffer> pending, rt::Sender<BrowseEvent> out) {
  for (;;) {
    auto woken = co_await pending->wake().receive();
    if (!woken) co_return;  // the responder shut down
    while (auto ev = pending->take())
      if (!co_await out.send(std::move(*ev))) co_return;  // nobody reads any more
  }
}

// Wire order: avahi keeps TXT strings newest first, i.e. reversed.
std::vector<TxtEntry> txt_from(AvahiStringList* l) {
  std::vector<TxtEntry> out;
  for (; l; l = avahi_string_list_get_next(l)) {
    const auto* text = reinterpret_cast<const char*>(avahi_string_list_get_text(l));
    const std::string_view s(text, avahi_string_list_get_size(l));
    const auto eq = s.find('=');
    TxtEntry e{std::string(s.substr(0, eq)), std::nullopt};
    if (eq != std::string_view::npos) e.value = Bytes(s.begin() + static_cast<std::ptrdiff_t>(eq) + 1, s.end());
    out.push_back(std::move(e));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

struct Instance;

struct Browsers {
  AvahiSRecordBrowser* srv = nullptr;
  AvahiSRecordBrowser* txt = nullptr;
  AvahiSRecordBrowser* a = nullptr;
  AvahiSRecordBrowser* aaaa = nullptr;
};

struct Instance {
  MdnsBackend::Impl* owner = nullptr;
  std::string full_name;
  std::string name;
  int seen = 0;  // (interface, protocol) pairs reporting it
  int services = 0;  // SRV records seen (one per interface and protocol)
  Browsers browsers;
  std::optional<std::string> target;
  std::uint16_t port = 0;
  std::optional<std::vector<TxtEntry>> txt;
  std::map<std::array<std::uint8_t, 17>, int> addresses;  // family byte + IP -> records
};

}  // namespace

// One published address record: interface index, family byte, IP.
using AddressKey = std::tuple<unsigned, std::uint8_t, std::array<std::uint8_t, 16>>;

struct MdnsBackend::Impl {
  AvahiThreadedPoll* poll = nullptr;
  AvahiServer* server = nullptr;
  AvahiSEntryGroup* service_group = nullptr;
  // One group per address record: a change adds and withdraws only what changed.
  std::map<AddressKey, AvahiSEntryGroup*> address_groups;
  AvahiSServiceBrowser* browser = nullptr;
  AvahiWatch* link_watch = nullptr;
  int netlink = -1;
  std::shared_ptr<BrowseBuffer> pending;
  // Poll thread (or under the poll lock) only, from here on.
  std::map<std::string, std::unique_ptr<Instance>> instances;  // tracked, by full name
  std::map<std::string, int> untracked;                        // full name -> (interface, protocol) pairs
  std::deque<std::string> untracked_order;                     // oldest first; may hold names already gone
  std::deque<std::string> waiting;                             // untracked names to look at again
  std::optional<std::set<std::string>> wanted;                 // none: not told yet, every tag passes
  std::optional<Registration> registered;
  std::optional<std::string> registered_name;  // the full service name

  ~Impl() {
    if (poll) avahi_threaded_poll_stop(poll);
    for (auto& [n, inst] : instances) free_browsers(*inst);
    if (browser) avahi_s_service_browser_free(browser);
    if (service_group) avahi_s_entry_group_free(service_group);
    for (auto& [key, group] : address_groups) avahi_s_entry_group_free(group);
    if (link_watch) avahi_threaded_poll_get(poll)->watch_free(link_watch);
    if (server) avahi_server_free(server);
    if (poll) avahi_threaded_poll_free(poll);
    if (netlink >= 0) ::close(netlink);
    if (pending) pending->wake().shut();
  }

  static void free_browsers(Instance& i) {
    for (auto* b : {i.browsers.srv, i.browsers.txt, i.browsers.a, i.browsers.aaaa})
      if (b) avahi_s_record_browser_free(b);
    i.browsers = {};
  }

  AvahiSRecordBrowser* record_browser(const std::string& name, std::uint16_t type, Instance* inst) {
    AvahiKey* key = avahi_key_new(name.c_str(), AVAHI_DNS_CLASS_IN, type);
    if (!key) return nullptr;
    auto* b = avahi_s_record_browser_new(server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, key, AVAHI_LOOKUP_USE_MULTICAST,
                                         &Impl::on_record, inst);
    avahi_key_unref(key);
    return b;
  }

  void changed(Instance& i) {
    if (!i.target || !i.txt) return;  // not resolved yet
    ResolvedAnnouncement a{i.name, *i.txt, {}, i.port};
    for (const auto& [key, count] : i.addresses) {
      if (count <= 0) continue;
      SocketAddr s;
      s.is_v6 = key[0] == 6;
      std::memcpy(s.ip.data(), key.data() + 1, 16);
      a.addresses.push_back(s);
    }
    pending->put(i.full_name, browse::Resolved{std::move(a)});
  }

  static void on_record(AvahiSRecordBrowser* b, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                        AvahiRecord* r, AvahiLookupResultFlags, void* ud) {
    auto* inst = static_cast<Instance*>(ud);
    auto& self = *inst->owner;
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
    const bool added = event == AVAHI_BROWSER_NEW;
    if (b == inst->browsers.srv) {
      if (!added) {
        // Without its service record the instance cannot be reached: it is gone, even
        // though its pointer record may live on for another hour.
        if (inst->services > 0 && --inst->services == 0) self.service_lost(*inst);
        return;
      }
      ++inst->services;
      const std::string target = r->data.srv.name;
      inst->port = r->data.srv.port;
      if (inst->target != target) {
        for (auto* hb : {inst->browsers.a, inst->browsers.aaaa})
          if (hb) avahi_s_record_browser_free(hb);
        inst->addresses.clear();
        inst->target = target;
        inst->browsers.a = self.record_browser(target, AVAHI_DNS_TYPE_A, inst);
        inst->browsers.aaaa = self.record_browser(target, AVAHI_DNS_TYPE_AAAA, inst);
      }
    } else if (b == inst->browsers.txt) {
      if (!added) return;  // a TXT change arrives as the new record
      inst->txt = txt_from(r->data.txt.string_list);
      if (!self.worth_tracking(*inst)) {
        self.untrack(inst->full_name);  // inst is gone from here on
        return;
      }
    } else if (b == inst->browsers.a || b == inst->browsers.aaaa) {
      std::array<std::uint8_t, 17> key{};
      if (b == inst->browsers.a) {
        key[0] = 4;
        std::memcpy(key.data() + 1, &r->data.a.address.address, 4);
      } else {
        key[0] = 6;
        std::memcpy(key.data() + 1, r->data.aaaa.address.address, 16);
      }
      auto it = inst->addresses.find(key);
      if (added) {
        if (it == inst->addresses.end() && inst->addresses.size() >= MAX_ADDRESSES_PER_INSTANCE) return;
        ++inst->addresses[key];
      } else if (it != inst->addresses.end() && --it->second <= 0) {
        inst->addresses.erase(it);
      }
    } else {
      return;
    }
    self.changed(*inst);
  }

  static void on_service(AvahiSServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char* name,
                         const char* type, const char* domain, AvahiLookupResultFlags, void* ud) {
    auto& self = *static_cast<Impl*>(ud);
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
    char full[AVAHI_DOMAIN_NAME_MAX];
    if (avahi_service_name_join(full, sizeof(full), name, type, domain) < 0) return;
    std::string full_name = full;
    if (!full_name.ends_with('.')) full_name += '.';
    auto it = self.instances.find(full_name);
    auto un = self.untracked.find(full_name);
    if (event == AVAHI_BROWSER_NEW) {
      if (it != self.instances.end()) {
        ++it->second->seen;
      } else if (un != self.untracked.end()) {
        ++un->second;
      } else if (self.instances.size() < MAX_TRACKED_INSTANCES) {
        self.track(full_name, 1);
      } else {
        self.remember_untracked(full_name, 1);
        self.waiting.push_back(full_name);
      }
      return;
    }
    if (un != self.untracked.end()) {
      if (--un->second <= 0) self.untracked.erase(un);
      return;
    }
    if (it == self.instances.end() || --it->second->seen > 0) return;
    free_browsers(*it->second);
    self.pending->put(full_name, browse::Removed{it->second->name});
    self.instances.erase(it);
    self.fill_free_slots();
  }

  void track(const std::string& full_name, int seen) {
    auto inst = std::make_unique<Instance>();
    inst->owner = this;
    inst->full_name = full_name;
    inst->name = instance_name(full_name);
    inst->seen = seen;
    auto* raw = inst.get();
    instances.emplace(full_name, std::move(inst));
    // Record browsers answer from the responder's cache first: an instance tracked late
    // is resolved at once when its records are known.
    raw->browsers.srv = record_browser(full_name, AVAHI_DNS_TYPE_SRV, raw);
    raw->browsers.txt = record_browser(full_name, AVAHI_DNS_TYPE_TXT, raw);
  }

  void remember_untracked(const std::string& full_name, int seen) {
    if (untracked.size() >= MAX_UNTRACKED_NAMES) {
      // The oldest untracked name goes: only what it would have told us later is lost.
      while (!untracked_order.empty() && untracked.size() >= MAX_UNTRACKED_NAMES) {
        untracked.erase(untracked_order.front());
        untracked_order.pop_front();
      }
    }
    untracked[full_name] = seen;
    untracked_order.push_back(full_name);
    if (untracked_order.size() > 2 * MAX_UNTRACKED_NAMES) {
      std::erase_if(untracked_order, [&](const std::string& n) { return untracked.count(n) == 0; });
    }
  }

  // The announcement's TXT passes the record checks and carries a tag we look for.
  bool worth_tracking(const Instance& i) const {
    if (!i.txt) return true;  // not known yet
    ResolvedAnnouncement a{i.name, *i.txt, {}, 1};  // the port is checked once resolved
    auto valid = service::validate_service(a);
    if (!valid) return false;
    return !wanted || wanted->count(valid->tag) != 0;
  }

  // Keeps the name only; the removal of an instance already reported goes out.
  void untrack(std::string full_name) {  // a copy: the instance that holds the name goes
    auto it = instances.find(full_name);
    if (it == instances.end()) return;
    free_browsers(*it->second);
    pending->put(full_name, browse::Removed{it->second->name});
    const int seen = it->second->seen;
    instances.erase(it);
    remember_untracked(full_name, seen);
    fill_free_slots();
  }

  void fill_free_slots() {
    while (instances.size() < MAX_TRACKED_INSTANCES && !waiting.empty()) {
      auto name = std::move(waiting.front());
      waiting.pop_front();
      auto un = untracked.find(name);
      if (un == untracked.end()) continue;  // gone meanwhile
      const int seen = un->second;
      untracked.erase(un);
      track(name, seen);
    }
  }

  // The tags we look for changed: tracked instances are judged again, and every
  // untracked one is looked at afresh.
  void wanted_changed() {
    std::vector<std::string> junk;
    for (const auto& [name, inst] : instances)
      if (!worth_tracking(*inst)) junk.push_back(name);
    waiting.clear();
    for (const auto& name : untracked_order)
      if (untracked.count(name) != 0) waiting.push_back(name);
    for (const auto& name : junk) untrack(name);
    fill_free_slots();
  }

  // Our SRV's target went: addresses and resolution go with it until a new one comes.
  void service_lost(Instance& i) {
    for (auto* hb : {i.browsers.a, i.browsers.aaaa})
      if (hb) avahi_s_record_browser_free(hb);
    i.browsers.a = i.browsers.aaaa = nullptr;
    i.addresses.clear();
    i.target.reset();
    pending->put(i.full_name, browse::Removed{i.name});
  }

  // Our host name's A/AAAA records: every address of every interface that is up,
  // loopback left out, each on its own interface and in its own group, so that a change
  // withdraws only the addresses that went and announces only the new ones.
  void publish_addresses_locked() {
    if (!registered) {
      withdraw_addresses_locked();
      return;
    }
    std::map<AddressKey, AvahiAddress> want;
    for (const auto& i : engine::net::local_addresses()) {
      if (!i.may_be_up || engine::net::is_loopback(i.address)) continue;
      const unsigned index = ::if_nametoindex(i.friendly_name.c_str());
      if (index == 0) continue;
      AvahiAddress a{};
      std::array<std::uint8_t, 16> ip{};
      std::memcpy(ip.data(), i.address.ip.data(), 16);
      if (i.address.is_v6) {
        a.proto = AVAHI_PROTO_INET6;
        std::memcpy(a.data.ipv6.address, i.address.ip.data(), 16);
      } else {
        a.proto = AVAHI_PROTO_INET;
        std::memcpy(&a.data.ipv4.address, i.address.ip.data(), 4);
      }
      want.emplace(AddressKey{index, i.address.is_v6 ? 6 : 4, ip}, a);
    }
    for (auto it = address_groups.begin(); it != address_groups.end();) {
      if (want.count(it->first) != 0) {
        ++it;
        continue;
      }
      avahi_s_entry_group_free(it->second);  // says goodbye to this record only
      it = address_groups.erase(it);
    }
    const std::string host = registered->label + ".local";
    for (auto& [key, a] : want) {
      if (address_groups.count(key) != 0) continue;
      auto* group = avahi_s_entry_group_new(server, nullptr, nullptr);
      if (!group) continue;
      // One address that will not go on (a collision, say) leaves the others standing.
      if (avahi_server_add_address(server, group, static_cast<AvahiIfIndex>(std::get<0>(key)), a.proto,
                                   AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &a) < 0 ||
          avahi_s_entry_group_commit(group) < 0) {
        avahi_s_entry_group_free(group);
        continue;
      }
      address_groups.emplace(key, group);
    }
  }

  void withdraw_addresses_locked() {
    for (auto& [key, group] : address_groups) avahi_s_entry_group_free(group);
    address_groups.clear();
  }

  static void on_netlink(AvahiWatch*, int fd, AvahiWatchEvent, void* ud) {
    auto& self = *static_cast<Impl*>(ud);
    char buf[8192];
    while (::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
    self.publish_addresses_locked();
  }
};

namespace {

AvahiStringList* txt_list(const std::vector<TxtEntry>& entries) {
  AvahiStringList* l = nullptr;
  for (const auto& e : entries) {  // each prepends: the list ends up reversed, as avahi sends it
    std::string s = e.key;
    if (e.value) {
      s += '=';
      s.append(e.value->begin(), e.value->end());
    }
    l = avahi_string_list_add_arbitrary(l, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  return l;
}

struct Lock {
  explicit Lock(AvahiThreadedPoll* p) : p_(p) { avahi_threaded_poll_lock(p_); }
  ~Lock() { avahi_threaded_poll_unlock(p_); }
  AvahiThreadedPoll* p_;
};

}  // namespace

MdnsBackend::MdnsBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MdnsBackend::~MdnsBackend() {
  if (!unregister_service()) {
    // Withdrawing failed: shutting the responder down below ends the announcement anyway.
  }
}

Result<void, std::string> MdnsBackend::register_service(const Registration& reg) {
  char full[AVAHI_DOMAIN_NAME_MAX];
  if (avahi_service_name_join(full, sizeof(full), reg.label.c_str(), SERVICE, "local") < 0)
    return unexpected(std::string("invalid service name"));
  const std::string full_name = std::string(full) + (std::string_view(full).ends_with('.') ? "" : ".");
  if (impl_->registered_name && *impl_->registered_name != full_name) {
    if (auto r = unregister_service(); !r) return r;
  }
  Lock lock(impl_->poll);
  auto& im = *impl_;
  AvahiStringList* txt = txt_list(txt_properties(reg.tag));
  int rc = 0;
  const bool same = im.registered_name == full_name && im.registered && im.registered->port == reg.port;
  if (same) {
    // Same name: only the TXT record changes (the hourly tag).
    rc = avahi_server_update_service_txt_strlst(im.server, im.service_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                 AvahiPublishFlags(0), reg.label.c_str(), SERVICE, nullptr, txt);
  } else {
    avahi_s_entry_group_reset(im.service_group);
    const std::string host = reg.label + ".local";
    rc = avahi_server_add_service_strlst(im.server, im.service_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                         AvahiPublishFlags(0), reg.label.c_str(), SERVICE, nullptr, host.c_str(),
                                         reg.port, txt);
    if (rc >= 0) rc = avahi_s_entry_group_commit(im.service_group);
  }
  avahi_string_list_free(txt);
  if (rc < 0) return unexpected(error_text(rc));
  const bool new_host = !im.registered || im.registered->label != reg.label;
  im.registered = reg;
  im.registered_name = full_name;
  if (new_host) {
    im.withdraw_addresses_locked();  // records of the old host name
    im.publish_addresses_locked();
  }
  return {};
}

Result<void, std::string> MdnsBackend::unregister_service() {
  auto name = std::exchange(impl_->registered_name, std::nullopt);
  if (!name) return {};
  Lock lock(impl_->poll);
  impl_->registered.reset();
  avahi_s_entry_group_reset(impl_->service_group);
  impl_->withdraw_addresses_locked();
  return {};
}

void MdnsBackend::set_wanted_tags(std::vector<std::string> tags) {
  Lock lock(impl_->poll);
  std::set<std::string> next(tags.begin(), tags.end());
  if (impl_->wanted == next) return;
  impl_->wanted = std::move(next);
  impl_->wanted_changed();
}

Result<Started, DiscoveryError> run(rt::Runtime& rt, std::size_t capacity) {
  auto fail = [](std::string text) { return unexpected(DiscoveryError{DiscoveryError::Kind::Backend, std::move(text)}); };
  avahi_set_log_function(&avahi_to_log);
  auto impl = std::make_unique<MdnsBackend::Impl>();
  impl->pending = std::make_shared<BrowseBuffer>(rt::Inbox<std::uint8_t>::bounded(rt.executor(), 1));
  impl->poll = avahi_threaded_poll_new();
  if (!impl->poll) return fail("cannot create the poll loop");

  AvahiServerConfig cfg;
  avahi_server_config_init(&cfg);
  cfg.publish_addresses = 0;  // our own A/AAAA records only, under the instance label
  cfg.publish_hinfo = 0;
  cfg.publish_workstation = 0;
  cfg.publish_domain = 0;
  cfg.disallow_other_stacks = 0;  // share the port with a system daemon or another engine
  cfg.use_ipv4 = 1;
  cfg.use_ipv6 = 1;
  int error = 0;
  impl->server = avahi_server_new(avahi_threaded_poll_get(impl->poll), &cfg, nullptr, nullptr, &error);
  avahi_server_config_free(&cfg);
  if (!impl->server) return fail(error_text(error));
  impl->service_group = avahi_s_entry_group_new(impl->server, nullptr, nullptr);
  if (!impl->service_group) return fail(error_text(avahi_server_errno(impl->server)));
  impl->browser = avahi_s_service_browser_new(impl->server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, SERVICE, nullptr,
                                              AvahiLookupFlags(0), &MdnsBackend::Impl::on_service, impl.get());
  if (!impl->browser) return fail(error_text(avahi_server_errno(impl->server)));

  impl->netlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (impl->netlink >= 0) {
    sockaddr_nl nl{};
    nl.nl_family = AF_NETLINK;
    nl.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(impl->netlink, reinterpret_cast<sockaddr*>(&nl), sizeof(nl)) == 0)
      impl->link_watch = avahi_threaded_poll_get(impl->poll)->watch_new(
          avahi_threaded_poll_get(impl->poll), impl->netlink, AVAHI_WATCH_IN, &MdnsBackend::Impl::on_netlink,
          impl.get());
  }
  // Without the watcher our addresses are published once per registration only.

  if (avahi_threaded_poll_start(impl->poll) < 0) return fail("cannot start the poll thread");
  auto [tx, rx] = rt::channel<BrowseEvent>(rt.executor(), capacity);
  rt::spawn(rt.executor(), browse_loop(impl->pending, std::move(tx)), "mdns browse");
  return Started{std::make_unique<MdnsBackend>(std::move(impl)), std::move(rx)};
}

}  // namespace vantor::discovery::backend
