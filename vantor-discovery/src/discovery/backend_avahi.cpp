// The avahi-core side of the built-in backend. Everything avahi owns is touched on its
// poll thread or under its poll lock; browse results cross to the browse loop through
// a coalescing table (latest state per instance, in order of change) so that a chatty
// network can make us hold at most one pending event per tracked instance.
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

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "discovery/announcement.hpp"
#include "discovery/backend.hpp"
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

// Browse results waiting for the browse loop: the newest state of each instance that
// changed, oldest change first.
struct Pending {
  std::mutex mutex;
  std::deque<std::string> order;
  std::map<std::string, BrowseEvent> latest;
  std::shared_ptr<rt::Inbox<std::uint8_t>> wake = nullptr;  // capacity 1: coalesced

  void put(const std::string& name, BrowseEvent ev) {
    {
      std::lock_guard l(mutex);
      if (latest.insert_or_assign(name, std::move(ev)).second) order.push_back(name);
    }
    std::uint8_t one = 1;
    wake->try_send(std::move(one));
  }
  std::optional<BrowseEvent> take() {
    std::lock_guard l(mutex);
    if (order.empty()) return std::nullopt;
    auto name = std::move(order.front());
    order.pop_front();
    auto it = latest.find(name);
    BrowseEvent ev = std::move(it->second);
    latest.erase(it);
    return ev;
  }
};

awaitable<void> browse_loop(std::shared_ptr<Pending> pending, rt::Sender<BrowseEvent> out) {
  for (;;) {
    auto woken = co_await pending->wake->receive();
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
  Browsers browsers;
  std::optional<std::string> target;
  std::uint16_t port = 0;
  std::optional<std::vector<TxtEntry>> txt;
  std::map<std::array<std::uint8_t, 17>, int> addresses;  // family byte + IP -> records
};

}  // namespace

struct MdnsBackend::Impl {
  AvahiThreadedPoll* poll = nullptr;
  AvahiServer* server = nullptr;
  AvahiSEntryGroup* service_group = nullptr;
  AvahiSEntryGroup* address_group = nullptr;
  AvahiSServiceBrowser* browser = nullptr;
  AvahiWatch* link_watch = nullptr;
  int netlink = -1;
  std::shared_ptr<Pending> pending = std::make_shared<Pending>();
  std::map<std::string, std::unique_ptr<Instance>> instances;  // by full name; poll thread only
  std::optional<Registration> registered;
  std::optional<std::string> registered_name;  // the full service name

  ~Impl() {
    if (poll) avahi_threaded_poll_stop(poll);
    for (auto& [n, inst] : instances) free_browsers(*inst);
    if (browser) avahi_s_service_browser_free(browser);
    if (service_group) avahi_s_entry_group_free(service_group);
    if (address_group) avahi_s_entry_group_free(address_group);
    if (link_watch) avahi_threaded_poll_get(poll)->watch_free(link_watch);
    if (server) avahi_server_free(server);
    if (poll) avahi_threaded_poll_free(poll);
    if (netlink >= 0) ::close(netlink);
    pending->wake->shut();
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
      if (!added) return;  // the instance itself goes through the service browser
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
    if (event == AVAHI_BROWSER_NEW) {
      if (it != self.instances.end()) {
        ++it->second->seen;
        return;
      }
      if (self.instances.size() >= MAX_TRACKED_INSTANCES) return;
      auto inst = std::make_unique<Instance>();
      inst->owner = &self;
      inst->full_name = full_name;
      inst->name = instance_name(full_name);
      inst->seen = 1;
      auto* raw = inst.get();
      self.instances.emplace(full_name, std::move(inst));
      raw->browsers.srv = self.record_browser(full_name, AVAHI_DNS_TYPE_SRV, raw);
      raw->browsers.txt = self.record_browser(full_name, AVAHI_DNS_TYPE_TXT, raw);
      return;
    }
    if (it == self.instances.end() || --it->second->seen > 0) return;
    free_browsers(*it->second);
    self.pending->put(full_name, browse::Removed{it->second->name});
    self.instances.erase(it);
  }

  // Our host name's A/AAAA records: every address of every interface that is up,
  // loopback left out, each on its own interface.
  void publish_addresses_locked() {
    if (!address_group) return;
    avahi_s_entry_group_reset(address_group);
    if (!registered) return;
    const std::string host = registered->label + ".local";
    for (const auto& i : engine::net::local_addresses()) {
      if (!i.may_be_up || engine::net::is_loopback(i.address)) continue;
      const unsigned index = ::if_nametoindex(i.friendly_name.c_str());
      if (index == 0) continue;
      AvahiAddress a{};
      if (i.address.is_v6) {
        a.proto = AVAHI_PROTO_INET6;
        std::memcpy(a.data.ipv6.address, i.address.ip.data(), 16);
      } else {
        a.proto = AVAHI_PROTO_INET;
        std::memcpy(&a.data.ipv4.address, i.address.ip.data(), 4);
      }
      // One address that will not go on (a collision, say) leaves the others standing.
      if (avahi_server_add_address(server, address_group, static_cast<AvahiIfIndex>(index), a.proto,
                                   AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &a) < 0)
        continue;
    }
    if (!avahi_s_entry_group_is_empty(address_group) && avahi_s_entry_group_commit(address_group) < 0) return;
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
  if (new_host) im.publish_addresses_locked();
  return {};
}

Result<void, std::string> MdnsBackend::unregister_service() {
  auto name = std::exchange(impl_->registered_name, std::nullopt);
  if (!name) return {};
  Lock lock(impl_->poll);
  impl_->registered.reset();
  avahi_s_entry_group_reset(impl_->service_group);
  avahi_s_entry_group_reset(impl_->address_group);
  return {};
}

Result<Started, DiscoveryError> run(rt::Runtime& rt, std::size_t capacity) {
  auto fail = [](std::string text) { return unexpected(DiscoveryError{DiscoveryError::Kind::Backend, std::move(text)}); };
  avahi_set_log_function(&avahi_to_log);
  auto impl = std::make_unique<MdnsBackend::Impl>();
  impl->pending->wake = rt::Inbox<std::uint8_t>::bounded(rt.executor(), 1);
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
  impl->address_group = avahi_s_entry_group_new(impl->server, nullptr, nullptr);
  if (!impl->service_group || !impl->address_group) return fail(error_text(avahi_server_errno(impl->server)));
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
