#include "local/loopback.h"

#include <gtest/gtest.h>

#include <string>

namespace local {
namespace {

struct addrCase {
  std::string text;
  bool want;
};

TEST(IsLoopbackAddr, RemoteAddresses) {
  const addrCase cases[] = {
      // With a port, as a peer address is often written.
      {"127.0.0.1:9000", true},
      {"127.8.9.10:1234", true},
      {"[::1]:9000", true},
      {"[::ffff:127.0.0.1]:9000", true},
      // Without a port, as the HTTP server hands it over.
      {"127.0.0.1", true},
      {"127.255.255.255", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"0:0:0:0:0:0:0:1", true},
      // Other machines and non-loopback addresses of this one.
      {"192.168.1.5:9000", false},
      {"192.168.1.5", false},
      {"::ffff:192.168.1.5", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"::127.0.0.1", false},  // IPv4-compatible, not IPv4-mapped
      // Names never count.
      {"localhost", false},
      {"localhost:9000", false},
      // Zones.
      {"fe80::1%eth0", false},
      {"[fe80::1%eth0]:9000", false},
      {"::1%lo", false},
      {"[::1%lo]:9000", false},
      // Not strict literals.
      {"127.1", false},
      {"127.1:9000", false},
      {"0177.0.0.1", false},
      {"127.000.000.001", false},
      {"127.0.0.1 ", false},
      {" 127.0.0.1", false},
      {"[::1]", false},            // brackets without a port are not an address
      {"[127.0.0.1]:9000", true},  // the split takes an IPv4 host in brackets too
      {"", false},
      {":9000", false},
      {std::string("127.0.0.1\0x", 11), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLoopbackAddr(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(HostNamesThisComputer, HostHeaders) {
  const addrCase cases[] = {
      {"localhost", true},
      {"localhost:9000", true},
      {"LocalHost:9000", true},
      {"127.0.0.1", true},
      {"127.0.0.1:9000", true},
      {"127.5.6.7:80", true},
      {"[::1]", true},
      {"[::1]:9000", true},
      {"[::ffff:127.0.0.1]:9000", true},
      {"", false},
      {"evil.example", false},
      {"evil.example:9000", false},
      {"localhost.evil.example:9000", false},
      {"evil.localhost:9000", false},
      {"localhost.:9000", false},
      {"192.168.1.5:9000", false},
      {"0.0.0.0:9000", false},
      {"::1", false},  // an IPv6 host must be bracketed
      {"[127.0.0.1]:9000", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:", false},
      {"[::1]:90a", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:abc", false},
      {"localhost:9000:1", false},
      {"127.1:9000", false},
      {"[fe80::1%eth0]:9000", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostNamesThisComputer(c.text), c.want) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace local
