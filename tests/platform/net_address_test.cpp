/*
 * Tests the strict IPv4 and IPv6 literal parsers, their formatters, the loopback check and
 * mapped-IPv4 extraction against tables of text cases, and checks that interface addresses come
 * back as text these parsers accept.
 */
#include "platform/net_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform {
namespace {

TEST(NetAddress, StrictLiteralsAndTheirTextForms) {
  struct Case {
    std::string text;
    bool v4, v6;
    std::string again;  // formatted back; empty when not parsed
  };
  // Only full dotted quads parse as IPv4, and short forms, out-of-range octets, leading spaces,
  // zone suffixes and host names fail both parsers; IPv6 prints in lower case with zeros
  // compressed to ::, and a mapped address keeps its dotted tail.
  const Case cases[] = {
      {"127.0.0.1", true, false, "127.0.0.1"},
      {"10.1.2.3", true, false, "10.1.2.3"},
      {"127.1", false, false, ""},
      {"256.0.0.1", false, false, ""},
      {" 10.0.0.1", false, false, ""},
      {"::1", false, true, "::1"},
      {"FE80:0:0:0:0:0:0:1", false, true, "fe80::1"},
      {"::ffff:127.0.0.1", false, true, "::ffff:127.0.0.1"},
      {"fe80::1%eth0", false, false, ""},
      {"localhost", false, false, ""},
      {"", false, false, ""},
  };
  for (const Case& c : cases) {
    auto a4 = parseIPv4(c.text);
    auto a6 = parseIPv6(c.text);
    EXPECT_EQ(a4.has_value(), c.v4) << c.text;
    EXPECT_EQ(a6.has_value(), c.v6) << c.text;
    if (a4) {
      EXPECT_EQ(formatIPv4(*a4), c.again) << c.text;
    }
    if (a6) {
      EXPECT_EQ(formatIPv6(*a6), c.again) << c.text;
    }
  }
}

TEST(NetAddress, LoopbackAndMappedForms) {
  struct Case {
    std::string text;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true}, {"127.255.0.9", true},      {"128.0.0.1", false},
      {"::1", true},       {"::ffff:127.0.0.2", true}, {"::ffff:10.0.0.1", false},
      {"::2", false},      {"::127.0.0.1", false},     {"127.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLoopbackLiteral(c.text), c.loopback) << c.text;

  auto mapped = mappedIPv4(*parseIPv6("::ffff:192.168.1.5"));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(formatIPv4(*mapped), "192.168.1.5");
  // The same low 32 bits without the ffff prefix are not a mapped address, so nothing is
  // extracted.
  EXPECT_FALSE(mappedIPv4(*parseIPv6("::c0a8:105")));
}

TEST(NetAddress, InterfaceAddressesAreParsableText) {
  // Every machine the tests run on has at least its loopback interface.
  auto addrs = interfaceAddresses();
  ASSERT_FALSE(addrs.empty());
  bool loopback = false;
  for (const std::string& a : addrs) {
    EXPECT_TRUE(parseIPv4(a) || parseIPv6(a)) << a;
    loopback = loopback || isLoopbackLiteral(a);
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace platform
