/*
 * Checks the relay URL functions, the version subprotocol parser and the decoder of stored relay
 * lists, mostly by running tables of inputs against expected results. Each table loop sets a trace
 * with the row's input, so a failure names the row. The URL functions differ in strictness:
 * relay_host reduces or rejects, normalize_relay_url hands back what it cannot reduce, and the
 * other two return a value or an error.
 */
#include <gtest/gtest.h>

#include "relay_client/url.hpp"

namespace vantor::relay_client {
namespace {

struct HostCase { const char* in; std::optional<std::string> want; };
// Results are lower-case origins: path, query and fragment go, port 443 is dropped, and other
// ports lose leading zeros, so 080 becomes 80. Ports must be plain digits from 1 to 65535. User
// info, percent escapes, spaces, backslashes, control and non-ASCII bytes give nullopt, as does an
// upper-case scheme.
const HostCase host_cases[] = {
    {"wss://HostA", "wss://hosta"},
    {"wss://HostA:443/any/path?q#f", "wss://hosta"},
    {"wss://hosta:080", "wss://hosta:80"},
    {"wss://hosta:444", "wss://hosta:444"},
    {"wss://[FE80::1]:444/", "wss://[fe80::1]:444"},
    {"wss://[::1]", "wss://[::1]"},
    {"wss://hosta:", std::nullopt},
    {"wss://hosta:0", std::nullopt},
    {"wss://hosta:65536", std::nullopt},
    {"wss://hosta:+80", std::nullopt},
    {"wss://[]", std::nullopt},
    {"wss://[::1", std::nullopt},
    {"wss://[::1]x", std::nullopt},
    {"wss://", std::nullopt},
    {"wss:///x", std::nullopt},
    {"wss://:444", std::nullopt},
    {"wss://user@hosta", std::nullopt},
    {"wss://host%41", std::nullopt},
    {"wss://host a", std::nullopt},
    {"wss://host\\a", std::nullopt},
    {"wss://h\xc3\xa9te", std::nullopt},
    {"wss://host\x7f", std::nullopt},
    {"WSS://hosta", std::nullopt},
    {"ws://127.0.0.1", std::nullopt},
};

TEST(RelayHost, Table) {
  for (const auto& c : host_cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(relay_host(c.in), c.want);
  }
}

struct NormalizeCase { const char* in; const char* want; };
// Only a bare origin with at most one trailing slash is rewritten. A second slash, path, query,
// fragment, user info or ws scheme brings the input back as given, and so does empty text.
const NormalizeCase normalize_cases[] = {
    {"wss://HostA/", "wss://hosta"},
    {"wss://hosta:443", "wss://hosta"},
    {"wss://HOSTA:0444", "wss://hosta:444"},
    {"wss://hosta//", "wss://hosta//"},
    {"wss://hosta/relay/v1", "wss://hosta/relay/v1"},
    {"wss://hosta?x", "wss://hosta?x"},
    {"wss://hosta/#f", "wss://hosta/#f"},
    {"wss://user@hosta/", "wss://user@hosta/"},
    {"ws://127.0.0.1/", "ws://127.0.0.1/"},
    {"", ""},
};

TEST(NormalizeRelayUrl, Table) {
  for (const auto& c : normalize_cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_relay_url(c.in), c.want);
  }
}

struct CanonicalCase {
  const char* in;
  std::optional<CanonicalRelayUrl> want;
  // Compared only when want is empty.
  bool has_path = false;
};
// Unlike relay_host, this keeps the host's case. Brackets leave the host field but stay in the
// authority for IPv6, so [::1]:444 yields ::1 and [::1]:444, while [hosta] loses them in both.
// has_path is set for a path beyond one slash, but not when user info already spoils the URL.
const CanonicalCase canonical_cases[] = {
    {"wss://HostA", CanonicalRelayUrl{"HostA", "HostA", 443}},
    {"wss://HostA/", CanonicalRelayUrl{"HostA", "HostA", 443}},
    {"wss://hosta:443/", CanonicalRelayUrl{"hosta", "hosta", 443}},
    {"wss://hosta:444", CanonicalRelayUrl{"hosta", "hosta:444", 444}},
    {"wss://[::1]:444/", CanonicalRelayUrl{"::1", "[::1]:444", 444}},
    {"wss://[::1]", CanonicalRelayUrl{"::1", "[::1]", 443}},
    {"wss://[hosta]", CanonicalRelayUrl{"hosta", "hosta", 443}},
    {"wss://hosta/relay", std::nullopt, true},
    {"wss://hosta//", std::nullopt, true},
    {"wss://hosta/?x", std::nullopt, false},
    {"wss://hosta#f", std::nullopt, false},
    {"wss://hosta:/", std::nullopt, false},
    {"wss://hosta:0", std::nullopt, false},
    {"wss://:444", std::nullopt, false},
    {"wss://[]/", std::nullopt, false},
    {"wss://", std::nullopt, false},
    {"ws://hosta", std::nullopt, false},
    {"wss://a@hosta/x", std::nullopt, false},
};

TEST(CanonicalRelayUrl, Table) {
  for (const auto& c : canonical_cases) {
    SCOPED_TRACE(c.in);
    auto got = canonical_relay_url(c.in);
    if (c.want) {
      // A fatal assertion leaves the test body, so an error is never dereferenced below, but later
      // rows do not run.
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().has_path, c.has_path);
    }
  }
}

// A null want marks a row that must fail with the given error.
struct WsCase { const char* in; const char* want; const char* error; };
// The default path /relay/v1 is added only when the path is empty or a single slash; host case and
// an explicit port stay. Plain ws passes for 127.x.x.x and ::1 only. A bare ? or # already counts
// as a query or fragment.
const WsCase ws_cases[] = {
    {"wss://hosta", "wss://hosta/relay/v1", nullptr},
    {"wss://hosta/", "wss://hosta/relay/v1", nullptr},
    {"wss://HostA:443/", "wss://HostA:443/relay/v1", nullptr},
    {"wss://hosta/custom/", "wss://hosta/custom/", nullptr},
    {"wss://hosta///", "wss://hosta///", nullptr},
    {"ws://127.0.0.1:80", "ws://127.0.0.1:80/relay/v1", nullptr},
    {"ws://127.9.9.9/", "ws://127.9.9.9/relay/v1", nullptr},
    {"ws://[::1]:80/", "ws://[::1]:80/relay/v1", nullptr},
    {"ws://hosta/", nullptr, "the scheme must be wss://"},
    {"ws://10.0.0.5/", nullptr, "the scheme must be wss://"},
    {"ws://[::2]/", nullptr, "the scheme must be wss://"},
    {"WSS://hosta/", nullptr, "the scheme must be wss://"},
    {"hosta", nullptr, "the scheme must be wss://"},
    {"https://hosta/", nullptr, "the scheme must be wss://"},
    {"ws://127.0.0.1/?x", nullptr, "a query is not allowed"},
    {"wss://hosta/?", nullptr, "a query is not allowed"},
    {"wss://hosta?x=1", nullptr, "a query is not allowed"},
    {"wss://hosta/#f", nullptr, "a fragment is not allowed"},
    {"wss://hosta/custom#", nullptr, "a fragment is not allowed"},
    {"", nullptr, "not a WebSocket URL"},
    {"wss://host a/", nullptr, "not a WebSocket URL"},
    {"wss:hosta", nullptr, "not a WebSocket URL"},
};

TEST(WebsocketUrl, Table) {
  for (const auto& c : ws_cases) {
    SCOPED_TRACE(c.in);
    auto got = websocket_url(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().fmt();
      EXPECT_EQ(*got, c.want);
    } else {
      // The streamed value is evaluated only on failure, when got does hold one.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error(), RelayError::InvalidUrl(c.error));
      EXPECT_EQ(got.error().fmt(), std::string("invalid relay URL: ") + c.error);
    }
  }
}

TEST(ParseVersionSubprotocol, Table) {
  // The number must fit eight bits, so 255 passes and 256 does not. One plus sign and leading
  // zeros are accepted, a minus sign is not, and the prefix is case-sensitive.
  const std::pair<const char*, std::optional<std::uint8_t>> cases[] = {
      {"vantor.v1", 1}, {"vantor.v+2", 2}, {"vantor.v007", 7}, {"vantor.v255", 255},
      {"vantor.v", std::nullopt}, {"vantor.v256", std::nullopt}, {"vantor.v+", std::nullopt},
      {"vantor.v-", std::nullopt}, {"vantor.v-1", std::nullopt}, {"vantor.v1.0", std::nullopt},
      {"vantor.v++1", std::nullopt}, {"vantor-relay-control.v1", std::nullopt},
      {"Vantor.V1", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(parse_version_subprotocol(in), want);
  }
}

}  // namespace
}  // namespace vantor::relay_client

#include "protocol/cbor.hpp"

namespace vantor::relay_client {
namespace {

namespace cbor = protocol::cbor;

// with_number appends an integer, giving the array one element that is not text.
Bytes text_array(std::initializer_list<const char*> texts, bool with_number = false) {
  cbor::Array a;
  for (const char* t : texts) a.push_back(cbor::Value::from_text(t));
  if (with_number) a.push_back(cbor::Value::from_u64(5));
  return cbor::to_bytes(cbor::Value::from_array(std::move(a)));
}

TEST(ConfirmedRelays, KeepsOnlyOriginTextsOnce) {
  auto blob = text_array({"wss://hosta", "wss://hosta:444", "wss://HostB", "wss://hosta/", "wss://hosta",
                          "wss://hostc:443"},
                         true);
  EXPECT_EQ(confirmed_relays_from_blob(blob), (std::set<std::string>{"wss://hosta", "wss://hosta:444"}));
}

TEST(ConfirmedRelays, UndecodableOrNonArrayIsEmpty) {
  cbor::Map m;
  // This text would be accepted inside an array, so only the map container can make the result
  // empty.
  m.push_back({1, cbor::Value::from_text("wss://hosta")});
  // The third case is a valid array plus one extra byte: trailing data voids the whole blob.
  const Bytes cases[] = {
      {0xff, 0x00},
      cbor::to_bytes(cbor::Value::from_map(std::move(m))),
      [] { auto b = text_array({"wss://hosta"}); b.push_back(0x00); return b; }(),
      {},
  };
  for (const auto& b : cases) EXPECT_TRUE(confirmed_relays_from_blob(b).empty());
}

}  // namespace
}  // namespace vantor::relay_client
