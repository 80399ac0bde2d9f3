// Reading entry points from a connection record and measuring them over real
// loopback sockets.
#include "engine/targets.hpp"

#include <gtest/gtest.h>

#include "platform/net.hpp"

using engine::target;

// Kept: literal IPv4 and IPv6 addresses without a zone, and numeric ports from 1 to 65535. A
// fractional port is truncated (3389.9 becomes 3389). A missing name becomes empty. Dropped: host
// names, empty hosts, "1.2.3", a leading zero, string ports, 0, 65536, the entry with a numeric
// name and port -1, and entries that are not objects.
TEST(Targets, OnlyLiteralAddressesAndPortsInRangeAreKept) {
  Json record = Json::parse(R"({"targets":[
    {"name":"A","host":"203.0.113.7","port":3389},
    {"name":"B","host":"2001:db8::10","port":443},
    {"name":"C","host":"fe80::1%eth0","port":443},
    {"name":"D","host":"relay.example.com","port":443},
    {"name":"E","host":"","port":443},
    {"name":"F","host":"198.51.100.1","port":"3389"},
    {"name":"G","host":"198.51.100.2","port":0},
    {"name":"H","host":"198.51.100.3","port":65536},
    {"name":"I","host":"198.51.100.4","port":65535},
    {"name":"J","host":"198.51.100.5","port":3389.9},
    {"host":"198.51.100.6","port":1},
    {"name":5,"host":"198.51.100.7","port":-1},
    "text", 7, null,
    {"name":"K","host":"1.2.3","port":80},
    {"name":"L","host":"01.2.3.4","port":80}
  ]})");
  std::vector<target> got = engine::toTargets(record);
  std::vector<std::string> names;
  for (const target& t : got) names.push_back(t.Name + "@" + t.Host + ":" + std::to_string(t.Port));
  EXPECT_EQ(names, (std::vector<std::string>{"A@203.0.113.7:3389", "B@2001:db8::10:443", "I@198.51.100.4:65535",
                                             "J@198.51.100.5:3389", "@198.51.100.6:1"}));
  // Times start at 0 and stay 0 until measure runs.
  for (const target& t : got) EXPECT_EQ(t.Ms, 0);
}

// Without a "targets" array, including when the root is null or an array, the result is empty and
// nothing throws.
TEST(Targets, RecordsWithoutAListGiveNothing) {
  for (const char* text : {R"({})", R"({"targets":{}})", R"({"targets":"x"})", R"({"targets":null})", "null", "[]"})
    EXPECT_TRUE(engine::toTargets(Json::parse(text)).empty()) << text;
}

// Found by the fuzz target: a JSON text may carry a NUL, and a host that is a
// literal only up to it was kept (its dial went to the part before the NUL).
TEST(Targets, HostWithANulInsideIsNoLiteral) {
  using namespace std::string_literals;
  // The check covers the whole std::string length, bytes after the NUL included, so a valid prefix
  // does not make it a literal.
  EXPECT_FALSE(net::isIPLiteral("127.0.0.1\0.relay.example"s));
  EXPECT_FALSE(net::isIPLiteral("::1\0"s));
  EXPECT_TRUE(net::isIPLiteral("127.0.0.1"));
  Json record = Json::parse(R"({"targets":[
    {"name":"A","host":"127.0.0.1\u0000.relay.example","port":3389},
    {"name":"B","host":"2001:db8::10\u0000","port":443},
    {"name":"C","host":"203.0.113.7","port":3389}
  ]})");
  std::vector<target> got = engine::toTargets(record);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "C");
}

// IPv6 hosts are bracketed so that the colon before the port cannot be read as part of the
// address.
TEST(Targets, DialAddressBracketsIPv6) {
  EXPECT_EQ(engine::dialAddress("2001:db8::10", 443), "[2001:db8::10]:443");
  EXPECT_EQ(engine::dialAddress("203.0.113.7", 3389), "203.0.113.7:3389");
}

// The second listener closes at the end of the block, which leaves its port free and unlistened.
TEST(Targets, MeasureFillsTimesAndMarksTheUnreachable) {
  net::Listening open = net::listenOn("127.0.0.1");
  ASSERT_TRUE(open.socket);
  // A port that was just free: nothing listens there.
  int closedPort;
  {
    net::Listening gone = net::listenOn("127.0.0.1");
    closedPort = gone.port;
  }
  std::vector<target> list = {{"open", "127.0.0.1", open.port, 0}, {"closed", "127.0.0.1", closedPort, 0},
                              {"open again", "127.0.0.1", open.port, 0}};
  // measure writes a time in milliseconds into each entry, and -1 where the connection failed. Two
  // entries with the same address are each measured.
  engine::measure(list);
  EXPECT_GE(list[0].Ms, 0);
  EXPECT_LT(list[0].Ms, 3000);
  EXPECT_EQ(list[1].Ms, -1);
  EXPECT_GE(list[2].Ms, 0);
  EXPECT_EQ(list[1].Name, "closed");  // the order is the caller's
}

// In automatic mode unreachable entries (-1) are dropped and the rest are sorted by time. Ties
// keep their order, so L3 comes before L4, and 0 counts as a time. Otherwise only the unreachable
// entries are dropped. When every entry is unreachable the list becomes empty.
TEST(Targets, OrderFastestFirstOrKeepThePreferredOrder) {
  auto order = [](std::vector<int> times, bool automatic) {
    std::vector<target> list;
    for (size_t i = 0; i < times.size(); ++i) list.push_back({"L" + std::to_string(i + 1), "127.0.0.1", 1, times[i]});
    engine::orderTargets(list, automatic);
    std::string names;
    for (const target& t : list) names += t.Name + " ";
    return names;
  };
  EXPECT_EQ(order({40, -1, 15, 15}, true), "L3 L4 L1 ");
  EXPECT_EQ(order({40, -1, 15, 15}, false), "L1 L3 L4 ");
  EXPECT_EQ(order({-1, -1}, true), "");
  EXPECT_EQ(order({0, 7, 0}, true), "L1 L3 L2 ");
}
