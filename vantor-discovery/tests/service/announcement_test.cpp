/*
 * Checks how a resolved announcement is validated and how the pieces of an outgoing one are built.
 * Small builders produce a valid announcement, and each case spoils one part of it, or two where
 * the order of the checks matters. The first test compares the exact error, the second looks at
 * the cleaned address list of accepted announcements, and the last covers the random label, the
 * TXT entries and the extraction of the instance name.
 */
#include <gtest/gtest.h>

#include "discovery/announcement.hpp"

namespace vantor::discovery::service {
namespace {

const std::string TAG = "abcdefghijklmn23";

// Without a value the entry is a bare key, which differs from a key with an empty value; the "bare
// v" and "bare t" cases depend on that.
TxtEntry e(std::string key, std::optional<std::string> value) {
  TxtEntry t{std::move(key), std::nullopt};
  if (value) t.value = Bytes(value->begin(), value->end());
  return t;
}

ResolvedAnnouncement good(std::vector<TxtEntry> txt = {e("v", "1"), e("t", TAG)}) {
  return ResolvedAnnouncement{"0f3a9c2d71b4e865", std::move(txt), {}, 7000};
}

TEST(ValidateService, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    ResolvedAnnouncement a;
    // Empty means that the announcement must be accepted.
    std::optional<AnnouncementError> want;
  };
  // The first two of the 33 entries become a valid v and t, so the count is the sole defect. The
  // first 32 keep both and must pass.
  std::vector<TxtEntry> many(33, e("x", "y"));
  many[0] = e("v", "1");
  many[1] = e("t", TAG);
  std::vector<TxtEntry> exactly32(many.begin(), many.begin() + 32);
  // The TXT list is empty too, which alone would give VersionMissing; getting PortZero shows that
  // the port is checked first.
  ResolvedAnnouncement port0 = good({});
  port0.port = 0;
  ResolvedAnnouncement long_name = good();
  // A DNS label holds at most 63 bytes, so 64 is the first length to be refused.
  long_name.name = std::string(64, 'a');
  ResolvedAnnouncement name63 = good();
  name63.name = std::string(63, 'a');
  ResolvedAnnouncement no_name = good();
  no_name.name = "";
  // A TXT string has a one-byte length, so key, '=' and value share 255 bytes: "x=" plus 253 just
  // fits, and 254 makes 256. Repeated keys are reported in entry order: in t, v, t, v the second t
  // is met before the second v, hence TagMissing. A tag needs exactly 16 characters, and the cases
  // refuse upper case and the digits 0, 1, 8 and 9.
  const Case cases[] = {
      {"valid", good(), std::nullopt},
      {"port 0 before anything else", port0, AnnouncementError::PortZero},
      {"64-byte name", long_name, AnnouncementError::NameLength},
      {"63-byte name", name63, std::nullopt},
      {"empty name", no_name, AnnouncementError::NameLength},
      {"33 entries", good(many), AnnouncementError::TooManyEntries},
      {"32 entries", good(exactly32), std::nullopt},
      {"253-byte value fits", good({e("v", "1"), e("t", TAG), e("x", std::string(253, 'q'))}), std::nullopt},
      {"254-byte value", good({e("v", "1"), e("t", TAG), e("x", std::string(254, 'q'))}),
       AnnouncementError::EntryTooLong},
      {"long entry beats a missing version", good({e("x", std::string(254, 'q'))}), AnnouncementError::EntryTooLong},
      {"upper-case keys", good({e("V", "1"), e("T", TAG)}), std::nullopt},
      {"two v entries", good({e("v", "1"), e("v", "1"), e("t", TAG)}), AnnouncementError::VersionMissing},
      {"t v t v: the second t comes first", good({e("t", TAG), e("v", "1"), e("t", TAG), e("v", "1")}),
       AnnouncementError::TagMissing},
      {"no v", good({e("t", TAG)}), AnnouncementError::VersionMissing},
      {"bare v", good({e("v", std::nullopt), e("t", TAG)}), AnnouncementError::VersionMissing},
      {"v 01", good({e("v", "01"), e("t", TAG)}), AnnouncementError::VersionUnsupported},
      {"v '1 '", good({e("v", "1 "), e("t", TAG)}), AnnouncementError::VersionUnsupported},
      {"v 2", good({e("v", "2"), e("t", TAG)}), AnnouncementError::VersionUnsupported},
      {"no t", good({e("v", "1")}), AnnouncementError::TagMissing},
      {"bare t", good({e("v", "1"), e("t", std::nullopt)}), AnnouncementError::TagMissing},
      {"15 characters", good({e("v", "1"), e("t", TAG.substr(1))}), AnnouncementError::TagMalformed},
      {"17 characters", good({e("v", "1"), e("t", TAG + "a")}), AnnouncementError::TagMalformed},
      {"upper case", good({e("v", "1"), e("t", "Abcdefghijklmn23")}), AnnouncementError::TagMalformed},
      {"digit 0", good({e("v", "1"), e("t", "abcdefghijklmn20")}), AnnouncementError::TagMalformed},
      {"digit 1", good({e("v", "1"), e("t", "abcdefghijklmn21")}), AnnouncementError::TagMalformed},
      {"digit 8", good({e("v", "1"), e("t", "abcdefghijklmn28")}), AnnouncementError::TagMalformed},
      {"digit 9", good({e("v", "1"), e("t", "abcdefghijklmn29")}), AnnouncementError::TagMalformed},
      {"other keys ignored", good({e("x", "1"), e("vv", "2"), e("tag", "q"), e("v", "1"), e("t", TAG)}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validate_service(c.a);
    if (!c.want) {
      EXPECT_TRUE(got);
    } else {
      // Stops here if the announcement was accepted, because there would be no error to read
      // below.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.want);
    }
  }
}

SocketAddr ip(const char* text) {
  std::string t = text;
  auto a = SocketAddr::parse(t.find(':') != std::string::npos ? "[" + t + "]:0" : t + ":0");
  EXPECT_TRUE(a) << text;
  return *a;
}

TEST(ValidateService, AddressesSortedWithoutLinkLocalAndCapped) {
  auto a = good();
  a.addresses = {ip("fe80::1"), ip("2001:db8::2"), ip("192.168.1.9"), ip("10.0.0.4")};
  auto got = validate_service(a);
  ASSERT_TRUE(got);
  // fe80::1 is link-local and dropped; the rest come out in ascending order with IPv4 ahead of
  // IPv6.
  EXPECT_EQ(got->addresses, (std::vector<SocketAddr>{ip("10.0.0.4"), ip("192.168.1.9"), ip("2001:db8::2")}));
  EXPECT_EQ(got->tag, TAG);
  EXPECT_EQ(got->instance, a.name);

  a.addresses.clear();
  // Eleven addresses in all: .10 down to .1, then .1 again. Sorted and cut to eight they are .1,
  // .1, .2 up to .7, so index 7 holds .7. Cutting before sorting would have kept .10 to .3
  // instead.
  for (int i = 10; i > 0; --i) a.addresses.push_back(SocketAddr::v4(10, 0, 0, static_cast<std::uint8_t>(i), 0));
  a.addresses.push_back(SocketAddr::v4(10, 0, 0, 1, 0));
  got = validate_service(a);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->addresses.size(), 8u);
  EXPECT_EQ(got->addresses[0], SocketAddr::v4(10, 0, 0, 1, 0));
  EXPECT_EQ(got->addresses[1], SocketAddr::v4(10, 0, 0, 1, 0)) << "equal addresses are not merged";
  EXPECT_EQ(got->addresses[7], SocketAddr::v4(10, 0, 0, 7, 0));
}

TEST(Announcement, LabelTxtAndInstanceNames) {
  auto label = random_label();
  ASSERT_TRUE(label);
  EXPECT_EQ(label->size(), 16u);
  // No character outside the set is found, so the label is lower-case hex throughout.
  EXPECT_EQ(label->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(backend::txt_properties(TAG), (std::vector<TxtEntry>{e("v", "1"), e("t", TAG)}));
  // The service suffix is removed only when a dot and a non-empty instance come before it; the two
  // names below lack one or both and come back unchanged.
  EXPECT_EQ(backend::instance_name("0f3a9c2d71b4e865._brindlex._udp.local."), "0f3a9c2d71b4e865");
  EXPECT_EQ(backend::instance_name("x_brindlex._udp.local."), "x_brindlex._udp.local.");
  EXPECT_EQ(backend::instance_name("_brindlex._udp.local."), "_brindlex._udp.local.");
}

}  // namespace
}  // namespace vantor::discovery::service
