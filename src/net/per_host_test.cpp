#include "net/per_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/url.h"

namespace ox::net {
namespace {

// A dialer that only notes what it was asked to dial.
class NamedDialer : public Dialer {
 public:
  explicit NamedDialer(std::string name) : name_(std::move(name)) {}
  using Dialer::Dial;
  Result<ConnPtr> Dial(std::string_view network, std::string_view address,
                       Deadline) override {
    calls.push_back(std::string(network) + " " + std::string(address));
    return Unexpected(Error("dialled by " + name_));
  }
  std::vector<std::string> calls;

 private:
  std::string name_;
};

struct PerHostFixture : ::testing::Test {
  std::shared_ptr<NamedDialer> proxy = std::make_shared<NamedDialer>("proxy");
  std::shared_ptr<NamedDialer> direct = std::make_shared<NamedDialer>("direct");
  PerHost per_host{proxy, direct};

  // "direct" or "proxy" for a destination host.
  std::string Route(std::string_view host) {
    return per_host.DialerForRequest(host) == direct ? "direct" : "proxy";
  }
};

TEST_F(PerHostFixture, NoProxyItemsOfTheUsualForm) {
  per_host.AddFromString("localhost, 10.0.0.0/8 ,*.corp.example,192.168.1.5");
  struct Case {
    std::string host, want;
  };
  for (const Case& c : std::vector<Case>{
           {"10.2.3.4", "direct"},
           {"192.168.1.5", "direct"},
           {"a.corp.example", "direct"},
           {"b.a.corp.example", "direct"},
           {"corp.example", "direct"},
           {"localhost", "direct"},
           {"11.0.0.1", "proxy"},
           {"192.168.1.6", "proxy"},
           {"xcorp.example", "proxy"},
           {"localhost.localdomain", "proxy"},
           {"LOCALHOST", "proxy"},  // names are compared as given
           {"::ffff:10.9.9.9", "direct"},
           {"::ffff:192.168.1.5", "direct"},
       }) {
    EXPECT_EQ(Route(c.host), c.want) << c.host;
  }
}

TEST_F(PerHostFixture, ItemGrammar) {
  per_host.AddFromString(
      " , 172.16.9.9/12, 300.0.0.0/8, fd00::/8, ::1, host.example., "
      ".dotted.example, *.zone.example., not-an-ip/x, 2001:db8::/129");
  struct Case {
    std::string host, want;
  };
  for (const Case& c : std::vector<Case>{
           // The prefix of 172.16.9.9/12 is 172.16.0.0/12.
           {"172.31.255.255", "direct"},
           {"172.32.0.0", "proxy"},
           {"fd12::1", "direct"},
           {"fe80::1", "proxy"},
           {"::1", "direct"},
           {"127.0.0.1", "proxy"},
           // One trailing "." is dropped from host names and zones.
           {"host.example", "direct"},
           {"host.example.", "proxy"},
           // ".dotted.example" without "*" is an exact host name.
           {".dotted.example", "direct"},
           {"a.dotted.example", "proxy"},
           {"dotted.example", "proxy"},
           {"a.zone.example", "direct"},
           {"zone.example", "direct"},
           // Invalid prefixes add nothing, not even a host name.
           {"not-an-ip/x", "proxy"},
           {"2001:db8::1", "proxy"},
       }) {
    EXPECT_EQ(Route(c.host), c.want) << c.host;
  }
}

TEST_F(PerHostFixture, IPv4NetworksHoldOnlyIPv4Addresses) {
  per_host.AddFromString("0.0.0.0/0");
  EXPECT_EQ(Route("8.8.8.8"), "direct");
  EXPECT_EQ(Route("::ffff:8.8.8.8"), "direct");
  EXPECT_EQ(Route("2001:db8::1"), "proxy");

  PerHost v6(proxy, direct);
  v6.AddFromString("::/0");
  EXPECT_EQ(v6.DialerForRequest("2001:db8::1"), direct);
  EXPECT_EQ(v6.DialerForRequest("8.8.8.8"), proxy);
}

TEST_F(PerHostFixture, DialPassesTheAddressToTheChosenDialer) {
  per_host.AddFromString("*.internal");
  EXPECT_EQ(per_host.Dial("tcp", "db.internal:5432").error().Message(),
            "dialled by direct");
  EXPECT_EQ(per_host.Dial("tcp6", "[2001:db8::1]:443").error().Message(),
            "dialled by proxy");
  EXPECT_EQ(direct->calls, std::vector<std::string>{"tcp db.internal:5432"});
  EXPECT_EQ(proxy->calls, std::vector<std::string>{"tcp6 [2001:db8::1]:443"});

  auto bad = per_host.Dial("tcp", "no-port");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), SplitHostPort("no-port").error());
}

TEST(IpTest, ParseAndCompare) {
  ASSERT_TRUE(ParseIp("10.0.0.1"));
  EXPECT_EQ(*ParseIp("10.0.0.1"), *ParseIp("::ffff:10.0.0.1"));
  EXPECT_NE(*ParseIp("10.0.0.1"), *ParseIp("::10.0.0.1"));
  EXPECT_TRUE(ParseIp("10.0.0.1")->Is4());
  EXPECT_FALSE(ParseIp("::1")->Is4());
  for (const char* bad : {"", "010.0.0.1", "1.2.3", "[::1]", "fe80::1%eth0",
                          "1.2.3.4 ", "example.com", "256.0.0.1"}) {
    EXPECT_FALSE(ParseIp(bad)) << bad;
  }
  EXPECT_FALSE(ParseIp(std::string_view("1.2.3.4\0x", 9)));
  for (const char* lo :
       {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(ParseIp(lo)->IsLoopback()) << lo;
  }
  for (const char* not_lo : {"128.0.0.1", "::2", "::"}) {
    EXPECT_FALSE(ParseIp(not_lo)->IsLoopback()) << not_lo;
  }

  for (const char* bad : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "::/129",
                          "10.0.0.0/8/8", "10.0.0.0/+8", "x/8"}) {
    EXPECT_FALSE(ParseCidr(bad)) << bad;
  }
  auto v4 = ParseCidr("10.1.2.3/8");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->addr, *ParseIp("10.0.0.0"));
  EXPECT_EQ(v4->prefix, 104);
  // Written as IPv6 but keeping the IPv4-in-IPv6 marker: an IPv4 network.
  auto mapped = ParseCidr("::ffff:10.0.0.0/104");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->Contains(*ParseIp("10.200.0.1")));
  EXPECT_FALSE(mapped->Contains(*ParseIp("11.0.0.1")));
  EXPECT_TRUE(ParseCidr("192.168.0.0/016")->Contains(*ParseIp("192.168.3.4")));
}

}  // namespace
}  // namespace ox::net
