/*
 * Checks address text, the two address families, networks and host:port splitting, mostly from
 * tables of input and expected output. Text is parsed and printed again, so a case covers both
 * directions at once, and refused inputs sit beside accepted ones.
 */
#include "x/lib/netconfig/ip.h"

#include <gtest/gtest.h>

namespace x::lib::netconfig {
namespace {

TEST(IPTest, TextForms) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: does not parse
  };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"::ffff:10.0.0.5", "10.0.0.5"},  // the mapped form prints as IPv4
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:0DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"fe80::fc:ff:fe00:1", "fe80::fc:ff:fe00:1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},       // the longest run of zeros
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},     // the first of equal runs
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // one zero group stays
      {"10.0.0", nullptr},
      {"10.0.0.5:80", nullptr},
      {"fe80::1%eth0", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<IP> ip = IP::Parse(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(ip.has_value()) << c.in;
      continue;
    }
    // Stops the test here, since the next line dereferences the optional.
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->String(), c.out) << c.in;
  }
  EXPECT_EQ(IP().String(), "<nil>");
}

TEST(IPTest, FamiliesAndZeros) {
  // The explicit length 4 keeps the zero bytes, at which a plain literal would end.
  EXPECT_EQ(IP::FromBytes(std::string("\x0a\0\0\x01", 4)), *IP::Parse("::ffff:10.0.0.1"));
  EXPECT_TRUE(IP::FromBytes("abc").IsNone());
  EXPECT_TRUE(IP::V4Zero().IsUnspecified());
  EXPECT_TRUE(IP::V6Zero().IsUnspecified());
  // Both are unspecified, yet they differ in the mapped prefix.
  EXPECT_NE(IP::V4Zero(), IP::V6Zero());
  EXPECT_TRUE(IP::V4Zero().IsV4());
  EXPECT_FALSE(IP::V6Zero().IsV4());
  EXPECT_FALSE(IP().IsUnspecified());
  // No byte of this address is zero, so the literal compares in full.
  EXPECT_EQ(IP::V4(1, 2, 3, 4).Bytes4(), "\x01\x02\x03\x04");
}

TEST(IPTest, Networks) {
  std::optional<IPNet> n = ParseCIDR("192.168.1.5/24");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->String(), "192.168.1.5/24");
  EXPECT_EQ(n->RecordString(), "{192.168.1.5 ffffff00}");
  n = ParseCIDR("fe80::1/64");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->Mask.size(), 16u);
  EXPECT_EQ(n->String(), "fe80::1/64");
  EXPECT_EQ((IPNet{IP::V6Zero(), CIDRMask(0, 128)}).String(), "::/0");
  // This mask has ones after a zero, so it prints in hexadecimal instead of as a prefix length.
  EXPECT_EQ((IPNet{IP::V4(10, 0, 0, 0), std::string("\xff\x00\xff\x00", 4)}).String(),
            "10.0.0.0/ff00ff00");
  // In order: no slash, a length too large for each family, no digits, and a character that is not
  // a digit.
  for (const char* bad : {"10.0.0.1", "10.0.0.1/33", "::/129", "10.0.0.1/", "10.0.0.1/x"}) {
    EXPECT_FALSE(ParseCIDR(bad).has_value()) << bad;
  }
}

TEST(IPTest, HostPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"127.0.0.1:8100", true, "127.0.0.1", "8100"},
      {"[::1]:80", true, "::1", "80"},
      {":8100", true, "", "8100"},
      {"localhost:", true, "localhost", ""},
      {"127.0.0.1", false, "", ""},
      {"::1", false, "", ""},
      {"fe80::1:80", false, "", ""},
      {"[::1]80", false, "", ""},
      {"a]:80", false, "", ""},
  };
  for (const Case& c : cases) {
    // The marker value shows whether a refused input left the outputs alone.
    std::string host = "unset", port = "unset";
    ASSERT_EQ(SplitHostPort(c.in, &host, &port), c.ok) << c.in;
    if (!c.ok) {
      EXPECT_EQ(host, "unset") << c.in;
      continue;
    }
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
    // Joining restores the input because the table brackets only hosts with a colon;
    // "[localhost]:80" would come back without brackets.
    EXPECT_EQ(JoinHostPort(host, port), c.in) << c.in;
  }
}

}  // namespace
}  // namespace x::lib::netconfig
