/*
 * Checks how a pairing link is parsed from text and built from a PairingUri. A link is an https
 * address whose fragment carries the key=value pairs; parse ignores the host and build takes it as
 * an argument. The refusal table fixes which error wins when a link has several faults, and the
 * later tests show which odd values are dropped instead of refused. Build is tested by reading its
 * text back with parse, and by giving it values that break the same field rules.
 */
#include <gtest/gtest.h>

#include "protocol/pairing_uri.hpp"

namespace vantor::protocol::pairing_uri {
namespace {

using K = PairingUriError::Kind;

const std::string PK = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31
const std::string CAP = "ZGVmZ2hpamtsbW5vcHFycw";                        // bytes 100..115

std::string link(std::string_view fragment) { return "https://pair.example/#" + std::string(fragment); }
// Starts from a link that is already complete, so a refusal in a case built this way comes from
// the added text. The extra part has to begin with "&", and naming v, pk, addrs or cap again would
// make it a duplicate key.
std::string with(std::string_view extra) { return link("v=1&pk=" + PK + "&addrs=192.168.1.5:4242&cap=" + CAP + std::string(extra)); }

TEST(PairingUri, ParsesAValidLinkWhateverTheHost) {
  auto a = parse(with(""));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->addrs.size(), 1u);
  EXPECT_EQ(a->addrs[0], SocketAddr::v4(192, 168, 1, 5, 4242));
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(a->pk[i], i);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(a->cap.reveal()[i], 100 + i);
  EXPECT_FALSE(a->name);
  EXPECT_FALSE(a->relay);
  EXPECT_FALSE(a->platform);
  // A different host with the same fragment must give the same addresses and key.
  auto b = parse("https://x/#v=1&pk=" + PK + "&addrs=192.168.1.5:4242&cap=" + CAP);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->addrs, a->addrs);
  EXPECT_EQ(b->pk, a->pk);
}

TEST(PairingUri, Refusals) {
  struct Case { const char* name; std::string text; PairingUriError want; };
  const std::string body = "v=1&pk=" + PK + "&addrs=10.0.0.1:1&cap=" + CAP;
  const Case cases[] = {
      {"plain web scheme", "http://pair.example/#" + body, {K::NotPairingUri, ""}},
      {"no fragment", "https://pair.example/" + body, {K::NotPairingUri, ""}},
      {"# right after the scheme", "https://#" + body, {K::NotPairingUri, ""}},
      {"/ right after the scheme", "https:///x#" + body, {K::NotPairingUri, ""}},
      {"upper-case scheme", "HTTPS://pair.example/#" + body, {K::NotPairingUri, ""}},
      {"empty fragment", link(""), {K::Malformed, ""}},
      {"trailing &", link(body + "&"), {K::Malformed, ""}},
      {"&& inside", link("v=1&&pk=" + PK), {K::Malformed, ""}},
      {"piece without =", link(body + "&x"), {K::Malformed, ""}},
      {"empty key", link(body + "&=1"), {K::Malformed, ""}},
      {"bad key character", link(body + "&a-b=1"), {K::Malformed, ""}},
      {"bad value character", link(body + "&x=a/b"), {K::Malformed, ""}},
      {"% without two hex digits", link(body + "&x=%4"), {K::Malformed, ""}},
      {"% with a non-hex digit", link(body + "&x=%4g"), {K::Malformed, ""}},
      {"v twice", link("v=1&v=1&pk=" + PK + "&addrs=10.0.0.1:1&cap=" + CAP), {K::DuplicateKey, ""}},
      {"unused key twice", link(body + "&zz=1&zz=2"), {K::DuplicateKey, ""}},
      {"a structural error wins over a field error", link("v=2&pk=x&x"), {K::Malformed, ""}},
      {"no v", link("pk=" + PK + "&addrs=10.0.0.1:1&cap=" + CAP), {K::Missing, "v"}},
      {"version 2", link("v=2&pk=" + PK + "&addrs=10.0.0.1:1&cap=" + CAP), {K::UnsupportedVersion, ""}},
      {"version escaped", link("v=%31&pk=" + PK + "&addrs=10.0.0.1:1&cap=" + CAP), {K::UnsupportedVersion, ""}},
      {"no pk", link("v=1&addrs=10.0.0.1:1&cap=" + CAP), {K::Missing, "pk"}},
      {"pk of 44", link("v=1&pk=" + PK + "A&addrs=10.0.0.1:1&cap=" + CAP), {K::Invalid, "pk"}},
      {"pk not canonical", link("v=1&pk=" + PK.substr(0, 42) + "9&addrs=10.0.0.1:1&cap=" + CAP), {K::Invalid, "pk"}},
      {"no cap", link("v=1&pk=" + PK + "&addrs=10.0.0.1:1"), {K::Missing, "cap"}},
      {"cap not canonical", link("v=1&pk=" + PK + "&addrs=10.0.0.1:1&cap=" + CAP.substr(0, 21) + "x"), {K::Invalid, "cap"}},
      {"cap of 21", link("v=1&pk=" + PK + "&addrs=10.0.0.1:1&cap=" + CAP.substr(0, 21)), {K::Invalid, "cap"}},
      {"9 addresses", link("v=1&pk=" + PK + "&addrs=1.1.1.1:1,1.1.1.2:1,1.1.1.3:1,1.1.1.4:1,1.1.1.5:1,1.1.1.6:1,1.1.1.7:1,1.1.1.8:1,1.1.1.9:1&cap=" + CAP), {K::Invalid, "addrs"}},
      {"zone suffix", link("v=1&pk=" + PK + "&addrs=[fe80::1%25eth0]:80&cap=" + CAP), {K::Invalid, "addrs"}},
      {"port 0", link("v=1&pk=" + PK + "&addrs=10.0.0.1:0&cap=" + CAP), {K::Invalid, "addrs"}},
      {"port with a leading zero", link("v=1&pk=" + PK + "&addrs=10.0.0.1:080&cap=" + CAP), {K::Invalid, "addrs"}},
      {"empty address piece", link("v=1&pk=" + PK + "&addrs=10.0.0.1:1,&cap=" + CAP), {K::Invalid, "addrs"}},
      {"no port", link("v=1&pk=" + PK + "&addrs=10.0.0.1&cap=" + CAP), {K::Invalid, "addrs"}},
      {"relay unescaped", link("v=1&pk=" + PK + "&relay=wss:relay&cap=" + CAP), {K::Invalid, "relay"}},
      {"relay not wss", link("v=1&pk=" + PK + "&relay=https%3A%2F%2Fr.example&cap=" + CAP), {K::Invalid, "relay"}},
      {"relay host starts with /", link("v=1&pk=" + PK + "&relay=wss%3A%2F%2F%2Fr&cap=" + CAP), {K::Invalid, "relay"}},
      {"relay of 256 bytes", link("v=1&pk=" + PK + "&relay=wss%3A%2F%2F" + std::string(250, 'r') + "&cap=" + CAP), {K::Invalid, "relay"}},
      {"name of 65 bytes", with("&name=" + std::string(65, 'n')), {K::Invalid, "name"}},
      {"empty name", with("&name="), {K::Invalid, "name"}},
      {"name with an escaped tab", with("&name=a%09b"), {K::Invalid, "name"}},
      {"name not UTF-8", with("&name=%FF"), {K::Invalid, "name"}},
      {"name with an escaped C1 control", with("&name=%C2%85"), {K::Invalid, "name"}},
      {"neither addresses nor relay", link("v=1&pk=" + PK + "&cap=" + CAP), {K::Unreachable, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.text);
    ASSERT_FALSE(got);
    // The error is compared with its field name, so a refusal that blames another field fails the
    // case too.
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(PairingUri, LenientFields) {
  // The unknown key is skipped, and a name of 64 bytes is accepted where 65 are refused. The relay
  // comes back with its escapes undone.
  auto a = parse(with("&extra_key=abc&name=" + std::string(64, 'n') + "&relay=wss%3A%2F%2Fr.example%3A443%2Fp"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, std::string(64, 'n'));
  EXPECT_EQ(a->relay, "wss://r.example:443/p");
  struct Case { const char* value; std::optional<std::uint8_t> want; };
  // A platform that is not a plain decimal number from 0 to 255 becomes an empty optional. "007"
  // is dropped for its leading zeros and 256 because it does not fit a byte.
  const Case platforms[] = {{"0", 0}, {"7", 7}, {"255", 255}, {"007", std::nullopt}, {"256", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt}};
  for (const auto& c : platforms) {
    SCOPED_TRACE(c.value);
    auto p = parse(with(std::string("&platform=") + c.value));
    // The link itself must still parse: a bad platform costs only that field, unlike a bad name or
    // relay, which refuses the whole link.
    ASSERT_TRUE(p);
    EXPECT_EQ(p->platform, c.want);
  }
  EXPECT_EQ(parse(with("&platform=+1")).error().kind, K::Malformed);  // "+" is outside the value characters
}

// The result has neither addresses nor a relay, so build refuses it until the caller sets one of
// them. The fill values fit a byte: pk ends at 200 + 31 = 231 and cap at 15 * 7 = 105.
PairingUri sample() {
  PairingUri u;
  for (std::size_t i = 0; i < 32; ++i) u.pk[i] = static_cast<std::uint8_t>(200 + i);
  std::array<std::uint8_t, 16> cap{};
  for (std::size_t i = 0; i < 16; ++i) cap[i] = static_cast<std::uint8_t>(i * 7);
  u.cap = SecretArray<16>(ByteView(cap));
  return u;
}

TEST(PairingUri, BuildWritesTheFixedOrderAndReadsBack) {
  auto u = sample();
  // The name holds three things that need escaping: a space becomes %20, the two UTF-8 bytes of
  // "Ü" become %C3%9C, and the slash becomes %2F.
  u.name = "Kitchen Ünit/1";
  u.platform = 7;
  u.addrs = {SocketAddr::v4(192, 168, 0, 9, 5000), *SocketAddr::parse("[2001:db8::1]:443")};
  u.relay = "wss://relay.example/v1";
  auto text = build(u, "pair.example");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("https://pair.example/#v=1&name=Kitchen%20%C3%9Cnit%2F1&platform=7&pk="));
  // Colons, commas and brackets stay plain in addrs, while the colon and slashes of the relay are
  // escaped. Parse relies on this, since it refuses a relay written with a bare colon.
  EXPECT_NE(text->find("&addrs=192.168.0.9:5000,[2001:db8::1]:443&relay=wss%3A%2F%2Frelay.example%2Fv1&cap="),
            std::string::npos);
  auto back = parse(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, u.name);
  EXPECT_EQ(back->platform, 7);
  EXPECT_EQ(back->addrs, u.addrs);
  EXPECT_EQ(back->relay, u.relay);
  EXPECT_EQ(back->pk, u.pk);
  // The secret has to be opened with reveal on both sides before its 16 bytes can be compared.
  EXPECT_TRUE(std::equal(back->cap.reveal().begin(), back->cap.reveal().end(), u.cap.reveal().begin()));

  // Only platform 7 is written; zone information is not kept.
  auto v = sample();
  v.platform = 3;
  auto scoped = *SocketAddr::parse("[fe80::1]:9");
  // A link-local address is given a zone here. The link must leave it out, because parse refuses
  // an address with a zone suffix such as "%25eth0".
  scoped.scope_id = 4;
  v.addrs = {scoped};
  auto t2 = build(v, "h");
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->find("platform"), std::string::npos);
  auto back2 = parse(*t2);
  ASSERT_TRUE(back2);
  EXPECT_FALSE(back2->platform);
  // Without a zone in the text, the address reads back with scope 0 and not the 4 it was built
  // with.
  EXPECT_EQ(back2->addrs[0].scope_id, 0u);
}

TEST(PairingUri, BuildRefusesWhatValidateRefuses) {
  auto u = sample();
  // The plain sample cannot be reached by address or by relay, and that is the first refusal.
  EXPECT_EQ(build(u, "h").error(), (PairingUriError{K::Unreachable, ""}));
  // The relay makes the link reachable, so the refusals that follow come from the one field that
  // is wrong at each step.
  u.relay = "wss://r";
  u.name = std::string(65, 'n');
  EXPECT_EQ(build(u, "h").error(), (PairingUriError{K::Invalid, "name"}));
  u.name.reset();
  // The name is gone and the relay is still valid, which leaves port 0 as the only fault.
  u.addrs = {SocketAddr::v4(10, 0, 0, 1, 0)};
  EXPECT_EQ(build(u, "h").error(), (PairingUriError{K::Invalid, "addrs"}));
  // The bad address has to go before the relay is spoiled; otherwise two fields would be wrong and
  // the expected error would depend on the order of the checks.
  u.addrs.clear();
  u.relay = "ws://r";
  EXPECT_EQ(build(u, "h").error(), (PairingUriError{K::Invalid, "relay"}));
}

}  // namespace
}  // namespace vantor::protocol::pairing_uri
