#include "local/dashboard.h"

#include <gtest/gtest.h>

namespace local {
namespace {

TEST(DashboardURL, Table) {
  struct Case {
    const char* addr;
    const char* want;
  };
  const Case cases[] = {
      {":9000", "http://localhost:9000/"},
      {"0.0.0.0:9000", "http://localhost:9000/"},
      {"[::]:9000", "http://localhost:9000/"},
      {"[::1]:9000", "http://[::1]:9000/"},
      {"192.168.1.20:8080", "http://192.168.1.20:8080/"},
      {"127.0.0.1:9000", "http://127.0.0.1:9000/"},
      {"myhost:1", "http://myhost:1/"},
      {"nonsense", "http://localhostnonsense/"},
  };
  for (const auto& c : cases) EXPECT_EQ(dashboardURL(c.addr), c.want) << c.addr;
}

}  // namespace
}  // namespace local
