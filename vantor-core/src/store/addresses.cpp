/*
 * Converts socket addresses to and from text and keeps the peer_addresses rows of each peer. The
 * text is part of the primary key, so the writers go through address_text to make the same address
 * meet the same row, and peer_addresses turns it back with parse_address_text. Inserts ignore an
 * existing row, which therefore keeps the source it was first stored with. The operations that
 * delete and insert together run in one transaction, committed as their last step.
 */
#include "store/addresses.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace vantor::store {

// The brackets keep the colons of an IPv6 host apart from the one before the port. A scope id of 0
// is left out.
std::string address_text(const SocketAddr& a) {
  const std::string host = ip_text(a.is_v6, a.ip);
  std::string out;
  if (a.is_v6) {
    out = "[" + host;
    if (a.scope_id != 0) out += "%" + std::to_string(a.scope_id);
    out += "]";
  } else {
    out = host;
  }
  return out + ":" + std::to_string(a.port);
}

namespace {
// Takes digits only, so signs and spaces fail. Ten digits are enough for the largest 32-bit value,
// 4294967295; a larger ten-digit number such as 4294967296 is then refused by from_chars for a
// 32-bit target. Leading zeros are accepted.
template <class T>
bool parse_number(std::string_view s, T& out) {
  if (s.empty() || s.size() > 10) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

// For "[fe80::1%12]:40123" the bracket closes at index 11, so the host slice is "fe80::1%12" and
// the port "40123"; the host is then split at '%' into fe80::1 and scope 12.
std::optional<SocketAddr> parse_address_text(std::string_view text) {
  SocketAddr a;
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The length test comes before text[close + 1] is read, so "[::1]" without a port ends here.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    a.is_v6 = true;
    if (const auto pct = host.find('%'); pct != std::string_view::npos) {
      if (!parse_number(host.substr(pct + 1), a.scope_id)) return std::nullopt;
      host = host.substr(0, pct);
    }
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A second colon means IPv6 without brackets, where the port could not be told from the last
    // group: "::1:80" is refused.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // Read into 32 bits so that 70000 arrives whole and fails the range test instead of being cut to
  // 16 bits.
  std::uint32_t p = 0;
  if (!parse_number(port, p) || p > 65535) return std::nullopt;
  a.port = static_cast<std::uint16_t>(p);
  // inet_pton needs a terminating NUL, which a slice of the text does not have.
  const std::string host_z(host);
  if (::inet_pton(a.is_v6 ? AF_INET6 : AF_INET, host_z.c_str(), a.ip.data()) != 1) return std::nullopt;
  return a;
}

DbResult<std::vector<PeerAddress>> peer_addresses(Connection& c, std::string_view peer_id) {
  auto st = c.cached("SELECT address, source, last_success_at FROM peer_addresses WHERE peer_id = ?1");
  if (!st) return unexpected(st.error());
  if (auto b = st->bind(1, peer_id); !b) return unexpected(b.error());
  struct Raw {
    std::string address, source;
    std::optional<std::int64_t> at;
  };
  // Rows are copied out in full first; parsing starts only after the query has ended without an
  // error.
  std::vector<Raw> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return unexpected(row.error());
    if (!*row) break;
    auto address = st->column_text(0);
    if (!address) return unexpected(address.error());
    auto source = st->column_text(1);
    if (!source) return unexpected(source.error());
    auto at = st->column_opt_int64(2);
    if (!at) return unexpected(at.error());
    rows.push_back({std::move(*address), std::move(*source), *at});
  }
  std::vector<PeerAddress> out;
  for (const auto& r : rows) {
    auto parsed = parse_address_text(r.address);
    if (!parsed) continue;  // not an address: dropped without a report
    const AddressSource source = r.source == "mdns"      ? AddressSource::mdns
                                 : r.source == "pairing" ? AddressSource::pairing
                                                         : AddressSource::observed;
    out.push_back({*parsed, source, r.at});
  }
  return out;
}

// Two steps rather than a replace: the insert adds a row only if the address is new, and the
// update stamps the time on whichever row is there, so a 'pairing' or 'mdns' row gains a success
// time without turning into 'observed'.
DbResult<void> record_address_success(Connection& c, std::string_view peer_id, const SocketAddr& address,
                                      std::int64_t at_ms) {
  const std::string text = address_text(address);
  {
    auto st = c.cached("INSERT OR IGNORE INTO peer_addresses(peer_id, address, source) VALUES (?1, ?2, 'observed')");
    if (!st) return unexpected(st.error());
    if (auto b = st->bind_all(peer_id, text); !b) return b;
    if (auto r = st->execute(); !r) return unexpected(r.error());
  }
  auto st = c.cached("UPDATE peer_addresses SET last_success_at = ?1 WHERE peer_id = ?2 AND address = ?3");
  if (!st) return unexpected(st.error());
  if (auto b = st->bind_all(at_ms, peer_id, text); !b) return b;
  if (auto r = st->execute(); !r) return unexpected(r.error());
  return {};
}

// Only 'observed' rows are counted and deleted. With eight stored, a success from a ninth address
// removes the one with the oldest success; rows without a time go first, and equal times are
// settled by address text.
DbResult<void> record_observed_source(Connection& c, std::string_view peer_id, const SocketAddr& address,
                                      std::int64_t at_ms) {
  auto tx = Transaction::begin(c);
  if (!tx) return unexpected(tx.error());
  if (auto r = record_address_success(c, peer_id, address, at_ms); !r) return r;
  // The row just stamped is the newest, so it always stays.
  auto st = c.cached(
      "DELETE FROM peer_addresses WHERE peer_id = ?1 AND source = 'observed' AND address NOT IN "
      "(SELECT address FROM peer_addresses WHERE peer_id = ?1 AND source = 'observed' "
      "ORDER BY last_success_at DESC NULLS LAST, address LIMIT ?2)");
  if (!st) return unexpected(st.error());
  if (auto b = st->bind_all(peer_id, static_cast<std::int64_t>(MAX_OBSERVED_ADDRESSES)); !b) return b;
  if (auto r = st->execute(); !r) return unexpected(r.error());
  return tx->commit();
}

// An empty list just removes the peer's mDNS rows. An address repeated in the list, or already
// stored from pairing or a success, is skipped by the insert. Deleting and inserting in one
// transaction keeps readers on other connections from seeing the gap between them.
DbResult<void> replace_mdns_addresses(Connection& c, std::string_view peer_id, const std::vector<SocketAddr>& addresses) {
  auto tx = Transaction::begin(c);
  if (!tx) return unexpected(tx.error());
  if (auto r = clear_mdns_addresses(c, peer_id); !r) return r;
  for (const auto& a : addresses) {
    auto st = c.cached("INSERT OR IGNORE INTO peer_addresses(peer_id, address, source) VALUES (?1, ?2, ?3)");
    if (!st) return unexpected(st.error());
    if (auto b = st->bind_all(peer_id, address_text(a), "mdns"); !b) return b;
    if (auto r = st->execute(); !r) return unexpected(r.error());
  }
  return tx->commit();
}

DbResult<void> clear_mdns_addresses(Connection& c, std::string_view peer_id) {
  auto st = c.cached("DELETE FROM peer_addresses WHERE peer_id = ?1 AND source = 'mdns'");
  if (!st) return unexpected(st.error());
  if (auto b = st->bind(1, peer_id); !b) return b;
  if (auto r = st->execute(); !r) return unexpected(r.error());
  return {};
}

}  // namespace vantor::store
