#include "http/conn_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/caller_group.h"

namespace corvel::http::detail {
namespace {

TEST(CallerGroup, IPv6ByItsSlash64AndIPv4ByAddress) {
  struct Case {
    const char* address;
    const char* group;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"::ffff:192.168.1.20", "192.168.1.20"},  // a dual-stack listener's IPv4 peer
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1", "fe80::/64"},
      {"::1", "::/64"},
      {"not-an-address", "not-an-address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(callerGroup(c.address), c.group) << c.address;
}

std::shared_ptr<Conn> conn(const std::string& peer, bool loopback = false) {
  auto c = std::make_shared<Conn>();
  c->peer = peer;
  c->group = callerGroup(peer);
  c->loopback = loopback;
  return c;
}

bool takenBack(const Conn& c) { return c.state.load() == Conn::takenBack && c.evicted.load(); }

// A caller at its own bound takes back only its own idle connection: the
// older idle connection of another caller is kept, and with all its own
// busy the caller is refused.
TEST(ConnTable, ACallerAtItsBoundTakesBackOnlyItsOwn) {
  ConnTable table(ConnBounds{.maxConnections = 100, .loopbackReserve = 10, .maxPerCaller = 2});
  auto other = conn("192.168.1.30");  // the oldest idle connection of all
  ASSERT_TRUE(table.admit(other));
  auto a1 = conn("192.168.1.20");
  auto a2 = conn("192.168.1.20");
  ASSERT_TRUE(table.admit(a1));
  ASSERT_TRUE(table.admit(a2));

  auto a3 = conn("192.168.1.20");
  ASSERT_TRUE(table.admit(a3));
  EXPECT_TRUE(takenBack(*a1));
  EXPECT_FALSE(takenBack(*a2));
  EXPECT_EQ(other->state.load(), Conn::idle);
  EXPECT_FALSE(other->evicted.load());
  EXPECT_EQ(table.ofGroup("192.168.1.20"), 2u);

  // Busy connections count against their caller and are never taken back.
  a2->state = Conn::busy;
  a3->state = Conn::reading;
  EXPECT_FALSE(table.admit(conn("192.168.1.20")));
  EXPECT_EQ(other->state.load(), Conn::idle);
  EXPECT_EQ(table.ofGroup("192.168.1.20"), 2u);
  EXPECT_EQ(table.live(), 3u);
  // Others are still taken.
  EXPECT_TRUE(table.admit(conn("192.168.1.31")));
}

// One host with many addresses in one /64 is one caller; its neighbour
// /64 is another.
TEST(ConnTable, IPv6AddressesOfOneSlash64ShareOneBound) {
  ConnTable table(ConnBounds{.maxConnections = 100, .loopbackReserve = 10, .maxPerCaller = 3});
  std::vector<std::shared_ptr<Conn>> held;
  for (int i = 1; i <= 3; ++i) {
    held.push_back(conn("2001:db8:0:7::" + std::to_string(i)));
    held.back()->state = Conn::busy;
    ASSERT_TRUE(table.admit(held.back())) << i;
  }
  EXPECT_FALSE(table.admit(conn("2001:db8:0:7:1234:5678:9abc:def0")));
  EXPECT_TRUE(table.admit(conn("2001:db8:0:8::1")));
  // Given back, the place is there again.
  table.release(*held.front());
  EXPECT_TRUE(table.admit(conn("2001:db8:0:7::99")));
}

// At the total bound: callers elsewhere stop at the room kept for this
// computer and take back another computer's oldest idle connection, never
// one of this computer's; a caller on this computer takes back the oldest
// idle one of any; busy ones stay.
TEST(ConnTable, TheTotalBoundKeepsRoomForThisComputer) {
  ConnTable table(ConnBounds{.maxConnections = 4, .loopbackReserve = 2, .maxPerCaller = 4});
  auto local1 = conn("127.0.0.1", true);
  ASSERT_TRUE(table.admit(local1));
  auto far1 = conn("10.0.0.1");
  ASSERT_TRUE(table.admit(far1));
  // 2 of 4 taken: the rest is kept for this computer, so a caller elsewhere
  // takes back the oldest idle connection elsewhere, not local1.
  auto far2 = conn("10.0.0.2");
  ASSERT_TRUE(table.admit(far2));
  EXPECT_TRUE(takenBack(*far1));
  EXPECT_EQ(local1->state.load(), Conn::idle);
  far2->state = Conn::busy;
  EXPECT_FALSE(table.admit(conn("10.0.0.3")));
  EXPECT_EQ(local1->state.load(), Conn::idle);

  auto local2 = conn("::1", true);
  auto local3 = conn("127.0.0.1", true);
  ASSERT_TRUE(table.admit(local2));
  ASSERT_TRUE(table.admit(local3));
  EXPECT_EQ(table.live(), 4u);
  // Full: this computer takes back its oldest idle one (local1)...
  auto local4 = conn("127.0.0.1", true);
  ASSERT_TRUE(table.admit(local4));
  EXPECT_TRUE(takenBack(*local1));
  EXPECT_FALSE(takenBack(*far2));
  // ...and with every connection busy nobody is taken.
  for (const auto& c : {local2, local3, local4}) c->state = Conn::busy;
  EXPECT_FALSE(table.admit(conn("127.0.0.1", true)));
  EXPECT_EQ(table.live(), 4u);
}

// A stop cuts the requests whose bodies are being read, and only those.
TEST(ConnTable, AStopCutsOnlyBodiesBeingRead) {
  ConnTable table(ConnBounds{});
  auto idle = conn("10.0.0.1");
  auto reading = conn("10.0.0.2");
  auto busy = conn("10.0.0.3");
  for (const auto& c : {idle, reading, busy}) ASSERT_TRUE(table.admit(c));
  reading->state = Conn::reading;
  busy->state = Conn::busy;
  EXPECT_EQ(table.cutReading(), 1u);
  EXPECT_EQ(reading->state.load(), Conn::cut);
  EXPECT_TRUE(reading->evicted.load());
  EXPECT_EQ(idle->state.load(), Conn::idle);
  EXPECT_EQ(busy->state.load(), Conn::busy);
  EXPECT_FALSE(busy->evicted.load());
  EXPECT_EQ(table.live(), 3u);  // counted until they end
}

}  // namespace
}  // namespace corvel::http::detail
