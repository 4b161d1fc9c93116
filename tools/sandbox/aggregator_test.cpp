// The sandbox's aggregator: decoding of both encodings, hostile datagrams
// refused without harm, and the UDP listener.
#include "sandbox/aggregator.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace ox::sandbox {
namespace {

using namespace std::chrono_literals;

// A binary datagram: header for host 7, second 99, then the given entries.
std::string Binary(std::vector<std::pair<std::string, char>> entries,
                   int length_delta = 0, int count_delta = 0) {
  std::string body;
  for (const auto& [name, type] : entries) {
    // The explicit length keeps the zero bytes, which would otherwise end the literal.
    body += std::string("\x3f\xf8\0\0\0\0\0\0", 8);  // 1.5
    body += type;
    body += static_cast<char>(name.size());
    body += name;
  }
  // The deltas falsify only the header fields, never the body. One entry named "a" makes 16 + 10 +
  // 1 = 27 bytes; with a count_delta of 1 the length still matches, but the header claims two
  // entries.
  const size_t len = 16 + body.size() + length_delta;
  const size_t n = entries.size() + count_delta;
  std::string d;
  d += static_cast<char>(len >> 8);
  d += static_cast<char>(len);
  d += static_cast<char>(n >> 8);
  d += static_cast<char>(n);
  d += std::string("\0\0\0\0\0\0\0\x07", 8);
  d += std::string("\0\0\0\x63", 4);
  return d + body;
}

TEST(AggregatorDecodeTest, BothEncodings) {
  auto b = DecodeDatagram(Binary({{"a.b", 'c'}, {"x", 'g'}}));
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ(b->size(), 2u);
  EXPECT_EQ((*b)[0].name, "a.b");
  EXPECT_EQ((*b)[0].value, 1.5);
  EXPECT_EQ((*b)[0].host, 7u);
  EXPECT_EQ((*b)[0].ts, 99u);
  EXPECT_TRUE((*b)[1].binary);

  // Covers a host, no host (read as 0) and the largest 64-bit host. The timing is compared with
  // EXPECT_DOUBLE_EQ because scaling by 1000 may round.
  auto t =
      DecodeDatagram("7 a.b 3 c\nx 0.0015us t\n18446744073709551615 y 2 d");
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_EQ(t->size(), 3u);
  EXPECT_EQ((*t)[0].host, 7u);
  EXPECT_EQ((*t)[1].host, 0u);
  EXPECT_DOUBLE_EQ((*t)[1].value, 1.5);
  EXPECT_EQ((*t)[1].type, 't');
  EXPECT_EQ((*t)[2].host, 18446744073709551615u);
  EXPECT_FALSE((*t)[2].binary);
}

TEST(AggregatorDecodeTest, MalformedDatagramsAreRefused) {
  // The binary cases must fail as text as well, since DecodeDatagram falls back to it. The one cut
  // to 20 bytes still claims 29, so it goes straight to the text decoder.
  const std::string cases[] = {
      Binary({{"a", 'c'}}, 0, 1),            // count beyond the bytes
      Binary({{"abc", 'c'}}).substr(0, 20),  // cut short
      Binary({{"a", 'q'}}),                  // unknown type
      Binary({{"a", 'c'}}, 0, -1) + "",      // bytes after the last entry
      "a.b 3",                               // too few fields
      "a b c d e",                           // too many
      "a.b x c",                             // not a number
      "a.b 3 z",                             // unknown type
      "a.b 3 t",                             // timing without "us"
      "-1 a.b 3 c",                          // bad host
      std::string(5, '\n'),                  // no lines
      std::string(40000, '\xff'),
  };
  for (const auto& d : cases) {
    // Prints only the first 20 bytes on failure, as one case is 40000 bytes long.
    EXPECT_FALSE(DecodeDatagram(d)) << d.substr(0, 20);
  }
}

TEST(AggregatorServiceTest, ReceivesOnLoopbackAndKeepsTheLatest) {
  AggregatorService ag;
  auto port = ag.Start(0);
  ASSERT_TRUE(port) << port.error().Message();
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(*port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // In order: a probe, one line, two lines with a final newline, and a malformed datagram. "m"
  // therefore arrives twice, in separate datagrams.
  for (std::string d : {std::string(), std::string("m 1 c"),
                        std::string("m 2 c\nn 5 g\n"), std::string("junk")}) {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa),
             sizeof sa);
  }
  ::close(fd);
  ASSERT_TRUE(ag.WaitForObservations("m", 2, 5s));
  ASSERT_TRUE(ag.WaitForObservations("n", 1, 5s));
  // The malformed datagram is sent last and adds to no name's count, so the waits above don't
  // cover it. This polls for up to about a second.
  for (int i = 0; i < 100 && ag.Malformed() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ag.Latest().at("m").value, 2);
  EXPECT_EQ(ag.Malformed(), 1u);
  // Two text datagrams and the malformed one.
  EXPECT_EQ(ag.Datagrams(), 3u);  // the empty probe is not one
  Json state = ag.State();
  EXPECT_EQ(state["probes"], 1);
  EXPECT_EQ(state["latest"].size(), 2u);
  ag.Reset();
  EXPECT_TRUE(ag.Latest().empty());
  // The destructor calls Stop again, which then has nothing left to do.
  ag.Stop();
}

}  // namespace
}  // namespace ox::sandbox
