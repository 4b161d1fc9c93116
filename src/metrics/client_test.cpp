// The aggregator clients: the address rules, the dummy client and the UDP
// client against a real socket on loopback.
#include "metrics/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/udp_listener.h"

namespace ox::metrics {
namespace {

using ::testing::HasSubstr;

using ::ox::metrics::testing::Listener;

TEST(NewClientTest, AddressRules) {
  const struct {
    std::string network, address;
    std::string want_addr;  // empty: an error is wanted
    std::string want_error;
  } cases[] = {
      {"auto", "127.0.0.1:8034", "127.0.0.1:8034", ""},
      {"udp", "127.0.0.1:8034", "127.0.0.1:8034", ""},
      {"udp4", "localhost:9", "127.0.0.1:9", ""},
      {"udp6", "[::1]:8034", "[::1]:8034", ""},
      {"auto", "/var/run/ombrivex/ox-aggregator/ipc.gob", "",
       "socket type not supported by OS"},
      {"unix", "relative.sock", "", "socket type not supported by OS"},
      // A relative socket path is taken as a UDP address and cannot be
      // resolved.
      {"auto", "run/ox-aggregator/ipc.gob", "", "missing port in address"},
      {"auto", "1:2:3", "", "too many colons"},
      {"auto", "127.0.0.1:", "", "missing port"},
      {"auto", "[::1", "", "missing ']'"},
      {"udp", "127.0.0.1:notaport", "", "lookup 127.0.0.1:notaport"},
      {"auto", "STA_test_dummy", "dummy", ""},
      {"unix", "STA_test_dummy", "dummy", ""},
  };
  for (const auto& c : cases) {
    auto client = NewClient(c.network, c.address);
    if (c.want_addr.empty()) {
      ASSERT_FALSE(client) << c.network << " " << c.address;
      EXPECT_THAT(client.error().Message(), HasSubstr(c.want_error))
          << c.address;
      continue;
    }
    ASSERT_TRUE(client) << c.address << ": " << client.error().Message();
    EXPECT_EQ((*client)->Addr(), c.want_addr);
    EXPECT_TRUE((*client)->IsPacketOriented());
  }
}

TEST(NewClientTest, UnknownNetworkEndsTheProcess) {
  EXPECT_DEATH((void)NewClient("tcp", "127.0.0.1:1"),
               "unsupported network type: tcp");
}

TEST(DummyClientTest, AppendsWritesAsLinesAndIsEmptiedByNewClient) {
  auto c = NewClient("auto", "STA_test_dummy");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Write("a 1 c").n, 5u);
  EXPECT_EQ((*c)->Write("b 2 c\n").n, 6u);
  EXPECT_EQ((*c)->Write("").n, 0u);
  EXPECT_EQ(DummyBuffer(), "a 1 c\nb 2 c\n");
  ASSERT_TRUE(NewClient("udp", "STA_test_dummy"));
  EXPECT_EQ(DummyBuffer(), "");
}

TEST(UdpClientTest, EachWriteIsOneDatagramAndCloseEndsWriting) {
  Listener l;
  auto c = NewClient("auto", l.Addr());
  ASSERT_TRUE(c);
  WriteResult w = (*c)->Write("one");
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, 3u);
  EXPECT_FALSE((*c)->Write("").err);  // the probe's empty datagram
  EXPECT_FALSE((*c)->Write(std::string(508, 'x')).err);
  EXPECT_EQ(l.Next(), "one");
  EXPECT_EQ(l.Next(), "");
  EXPECT_EQ(l.Next(), std::string(508, 'x'));
  EXPECT_FALSE((*c)->Close());
  EXPECT_TRUE((*c)->Write("late").err);
  EXPECT_TRUE((*c)->Close());
}

TEST(UdpClientTest, NoListenerIsNoError) {
  // Nothing listens on the port any more: an unconnected socket never hears
  // of the refusal, and the write does not wait.
  std::string addr;
  { addr = Listener().Addr(); }
  auto c = NewClient("auto", addr);
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE((*c)->Write("x").err);
}

}  // namespace
}  // namespace ox::metrics
