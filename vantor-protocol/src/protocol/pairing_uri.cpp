/*
 * Builds and parses the pairing link, whose data sits in the URL fragment as key=value pairs
 * joined by "&". parse first checks the form of every pair, known or not, and keeps views of the
 * known ones; it then decodes each value with its own stricter rule. build runs validate first,
 * which applies the same name and relay rules as parse. Both directions require at least one
 * address or a relay.
 */
#include "protocol/pairing_uri.hpp"

#include <charconv>
#include <map>
#include <unordered_set>

#include "util/encoding.hpp"
#include "util/unicode.hpp"

using vantor::unicode::is_control;
using vantor::unicode::is_valid_utf8;
using vantor::unicode::next_code_point;

namespace vantor::protocol::pairing_uri {
namespace {

using Kind = PairingUriError::Kind;
constexpr std::string_view SCHEME = "https://";
constexpr std::size_t NAME_MAX = 64;
constexpr std::size_t RELAY_MAX = 255;

// The error keeps only a view of the field name, so callers pass string literals, which outlive
// it.
Unexpected<PairingUriError> fail(Kind k, std::string_view field = {}) { return unexpected(PairingUriError{k, field}); }

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_unreserved(char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_key_char(char c) { return is_alnum(c) || c == '_'; }
// The union of what the different values need, such as brackets and colons for IPv6 addresses and
// the comma between them. Passing this is not enough: each value's decoder narrows it further.
bool is_value_char(char c) {
  return is_alnum(c) || c == '%' || c == ',' || c == '-' || c == '.' || c == ':' || c == '[' || c == ']' || c == '_' ||
         c == '~';
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The limit counts bytes of the decoded name, not characters. An empty name is refused; a missing
// one is handled by the callers.
bool name_ok(std::string_view name) {
  if (name.empty() || name.size() > NAME_MAX || !is_valid_utf8(name)) return false;
  std::size_t i = 0;
  while (i < name.size()) {
    auto cp = next_code_point(name, i);
    if (!cp || is_control(*cp)) return false;
  }
  return true;
}

std::string percent_encode(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned so that bytes above 127 give a table index from 0 to 15: the byte C3 becomes
  // "%C3".
  for (unsigned char c : s) {
    if (is_unreserved(static_cast<char>(c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// Accepts raw only what percent_encode leaves raw, so a relay's "://" must arrive as "%3A%2F%2F"
// even though is_value_char lets a colon through.
std::optional<std::string> decode_text_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '%') {
      // Two digits must follow the percent sign: for "%4", i + 2 is 2 and equals the size, so it
      // is refused.
      if (i + 2 >= v.size()) return std::nullopt;
      const int hi = hex_value(v[i + 1]), lo = hex_value(v[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (is_unreserved(c)) {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  // Checked on the finished bytes, because one character may be spread over several escapes.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

// The length is compared before decoding: unpadded base64url needs 43 characters for 32 bytes and
// 22 for 16. The decoded buffer may hold the capability, so it is wiped on both outcomes, and out
// is left untouched on failure.
template <std::size_t N>
bool decode_fixed(std::string_view v, std::size_t chars, std::array<std::uint8_t, N>& out) {
  if (v.size() != chars) return false;
  auto b = base64url_decode(v);  // canonical only
  if (!b || b->size() != N) {
    if (b) wipe(*b);
    return false;
  }
  std::copy(b->begin(), b->end(), out.begin());
  wipe(*b);
  return true;
}

std::optional<SocketAddr> next_address(std::string_view piece) {
  // A "%" would introduce an IPv6 scope, which names an interface on one machine and means nothing
  // on another.
  if (piece.empty() || piece.find('%') != std::string_view::npos) return std::nullopt;
  // The last colon is the one before the port, since an IPv6 address has colons of its own.
  const auto colon = piece.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= piece.size()) return std::nullopt;
  if (piece[colon + 1] == '0') return std::nullopt;  // a leading zero, or port 0
  auto a = SocketAddr::parse(piece);
  if (!a || a->port == 0) return std::nullopt;
  return a;
}

// An empty value, a doubled comma or a trailing comma yields an empty piece, which next_address
// refuses, and one bad piece rejects the whole list.
std::optional<std::vector<SocketAddr>> parse_addrs(std::string_view v) {
  std::vector<SocketAddr> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = v.find(',', start);
    auto a = next_address(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!a) return std::nullopt;
    out.push_back(*a);
    // Checked on each round, so a long list stops at the ninth address.
    if (out.size() > MAX_ADDRS) return std::nullopt;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Takes a decimal number from 0 to 255 in its shortest form: "7" reads as 7, while "07", "256" and
// "7a" read as nothing.
std::optional<std::uint8_t> parse_platform(std::string_view v) {
  if (v.empty() || v.size() > 3 || (v.size() > 1 && v[0] == '0')) return std::nullopt;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc{} || end != v.data() + v.size() || n > 255) return std::nullopt;
  return static_cast<std::uint8_t>(n);
}

}  // namespace

bool is_valid_relay_url(std::string_view url) {
  // The size test comes first because url[6] is read in the same condition.
  if (url.size() < 7 || url.size() > RELAY_MAX || !url.starts_with("wss://") || url[6] == '/') return false;
  if (!is_valid_utf8(url)) return false;
  std::size_t i = 0;
  while (i < url.size()) {
    auto cp = next_code_point(url, i);
    // Code points below 33 are the control characters and the space; 127 to 159 are DEL and the C1
    // controls. Other non-ASCII characters pass.
    if (!cp || *cp < 33 || (*cp >= 127 && *cp <= 159)) return false;
  }
  return true;
}

Result<void, PairingUriError> validate(const PairingUri& uri) {
  if (uri.name && !name_ok(*uri.name)) return fail(Kind::Invalid, "name");
  if (uri.addrs.size() > MAX_ADDRS) return fail(Kind::Invalid, "addrs");
  for (const auto& a : uri.addrs)
    if (a.port == 0) return fail(Kind::Invalid, "addrs");
  if (uri.relay && !is_valid_relay_url(*uri.relay)) return fail(Kind::Invalid, "relay");
  // Tested last, so a bad relay is reported as Invalid rather than as Unreachable.
  if (uri.addrs.empty() && !uri.relay) return fail(Kind::Unreachable);
  return {};
}

Result<std::string, PairingUriError> build(const PairingUri& uri, std::string_view host) {
  if (auto ok = validate(uri); !ok) return unexpected(ok.error());
  std::string out(SCHEME);
  out += host;
  out += "/#v=1";
  if (uri.name) out += "&name=" + percent_encode(*uri.name);
  // Only this platform is written; any other value is left out of the link.
  if (uri.platform == PLATFORM_ANDROIDTV) out += "&platform=7";
  out += "&pk=" + base64url_encode(uri.pk);
  if (!uri.addrs.empty()) {
    out += "&addrs=";
    for (std::size_t i = 0; i < uri.addrs.size(); ++i) {
      // Works on a copy, so the scope can be dropped without changing the caller's address.
      SocketAddr a = uri.addrs[i];
      a.scope_id = 0;
      if (i) out += ',';
      out += a.to_string();
    }
  }
  if (uri.relay) out += "&relay=" + percent_encode(*uri.relay);
  // The capability is appended last, so buffers outgrown by earlier appends never contained it;
  // its temporary encoding is wiped separately.
  std::string cap = base64url_encode(ByteView(uri.cap.reveal()));
  out += "&cap=";
  out += cap;
  wipe(cap);
  return out;
}

Result<PairingUri, PairingUriError> parse(std::string_view text) {
  if (!text.starts_with(SCHEME)) return fail(Kind::NotPairingUri);
  const auto hash = text.find('#', SCHEME.size());
  // The host itself is not checked beyond being non-empty: a "#" or "/" right after the scheme
  // means there is none.
  if (hash == std::string_view::npos || hash == SCHEME.size() || text[SCHEME.size()] == '/')
    return fail(Kind::NotPairingUri);
  const std::string_view fragment = text.substr(hash + 1);
  if (fragment.empty()) return fail(Kind::Malformed);

  static constexpr std::string_view USED[] = {"v", "pk", "cap", "name", "addrs", "relay", "platform"};
  // Holds views into text, so nothing is copied until a value is decoded. Only the keys in USED
  // get in.
  std::map<std::string_view, std::string_view> fields;
  std::unordered_set<std::string_view> seen;  // a hash set: a link of many keys stays linear
  std::size_t start = 0;
  for (;;) {
    const auto amp = fragment.find('&', start);
    const std::string_view piece =
        fragment.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const auto eq = piece.find('=');
    // An empty piece, as left by a trailing "&", has no "=" and fails here. An empty value passes
    // and is judged by its own decoder.
    if (eq == std::string_view::npos || eq == 0) return fail(Kind::Malformed);
    const std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
    for (char c : key)
      if (!is_key_char(c)) return fail(Kind::Malformed);
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!is_value_char(value[i])) return fail(Kind::Malformed);
      if (value[i] == '%' && (i + 2 >= value.size() || hex_value(value[i + 1]) < 0 || hex_value(value[i + 2]) < 0))
        return fail(Kind::Malformed);
    }
    // Unknown keys are recorded too, so repeating one is an error although its value is otherwise
    // ignored. Keys cannot contain escapes, so comparing the raw text is enough.
    if (!seen.insert(key).second) return fail(Kind::DuplicateKey);
    for (auto u : USED)
      if (u == key) fields[key] = value;
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }

  auto get = [&](std::string_view k) -> std::optional<std::string_view> {
    auto it = fields.find(k);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  };
  auto v = get("v");
  if (!v) return fail(Kind::Missing, "v");
  // Comes before the other fields are looked up, so a link of another version is reported as such
  // and not as one with missing or invalid fields.
  if (*v != "1") return fail(Kind::UnsupportedVersion);

  PairingUri out;
  if (auto n = get("name")) {
    auto d = decode_text_value(*n);
    if (!d || !name_ok(*d)) return fail(Kind::Invalid, "name");
    out.name = std::move(*d);
  }
  auto pk = get("pk");
  if (!pk) return fail(Kind::Missing, "pk");
  if (!decode_fixed(*pk, 43, out.pk)) return fail(Kind::Invalid, "pk");
  auto cap = get("cap");
  if (!cap) return fail(Kind::Missing, "cap");
  std::array<std::uint8_t, 16> cap_bytes{};
  const bool cap_ok = decode_fixed(*cap, 22, cap_bytes);
  // The result is kept in cap_ok so that the plain bytes are wiped before either exit.
  out.cap = SecretArray<16>(ByteView(cap_bytes));
  wipe(cap_bytes);
  if (!cap_ok) return fail(Kind::Invalid, "cap");
  if (auto a = get("addrs")) {
    auto list = parse_addrs(*a);
    if (!list) return fail(Kind::Invalid, "addrs");
    out.addrs = std::move(*list);
  }
  if (auto r = get("relay")) {
    auto d = decode_text_value(*r);
    if (!d || !is_valid_relay_url(*d)) return fail(Kind::Invalid, "relay");
    out.relay = std::move(*d);
  }
  if (out.addrs.empty() && !out.relay) return fail(Kind::Unreachable);
  // An unreadable platform does not reject the link; the field just stays empty.
  if (auto p = get("platform")) out.platform = parse_platform(*p);
  return out;
}

}  // namespace vantor::protocol::pairing_uri
