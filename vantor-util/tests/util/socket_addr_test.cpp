#include <gtest/gtest.h>

#include "util/socket_addr.hpp"

namespace vantor {
namespace {

TEST(SocketAddr, TextIsRfc5952) {
  struct Case {
    const char* in;
    const char* text;
  };
  const Case cases[] = {
      {"[::2:3]:1", "[::2:3]:1"},                          // not ::0.2.0.3
      {"[::1.2.3.4]:1", "[::102:304]:1"},                  // IPv4-compatible is plain IPv6
      {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"},        // IPv4-mapped keeps its dotted tail
      {"[::ffff:0:0]:1", "[::ffff:0.0.0.0]:1"},
      {"[64:ff9b::1.2.3.4]:1", "[64:ff9b::102:304]:1"},
      {"[::]:1", "[::]:1"},
      {"[::1]:1", "[::1]:1"},
      {"[1::]:1", "[1::]:1"},
      {"[2001:DB8:0:0:0:0:0:1]:1", "[2001:db8::1]:1"},
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},  // one zero group stays
      {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},          // the longest run
      {"[1:0:0:2:0:0:3:4]:1", "[1::2:0:0:3:4]:1"},        // the first of equal runs
      {"[fe80:0:0:0:0:abcd:0:0]:1", "[fe80::abcd:0:0]:1"},
      {"10.0.0.255:65535", "10.0.0.255:65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = SocketAddr::parse(c.in);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->to_string(), c.text);
    EXPECT_EQ(SocketAddr::parse(a->to_string()), a);
  }
}

}  // namespace
}  // namespace vantor
