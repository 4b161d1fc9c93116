#include "core/ident.h"

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ox {
namespace {

// Expected values were computed independently with Python's hashlib:
// md5(struct.pack(">I", (t + seed) & 0xffffffff)).
TEST(RandomlyWithinNextTest, KnownValues) {
  struct Case {
    Ts t;
    uint32_t n;
    std::optional<uint32_t> seed;
    Ts want;
  };
  const std::vector<Case> cases = {
      {1000, 60, std::nullopt, 1052},
      {1000, 60, 0, 1052},  // no seed is the same as seed 0
      {1000, 60, 7, 1023},
      {1700000000, 60, 42, 1700000022},
      {1700000000, 3600, std::nullopt, 1700002487},
      // 32-bit wrap-around, of t + seed and of the result.
      {0xfffffff0, 60, 0x20, 23},
      {0xffffffff, 60, std::nullopt, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RandomlyWithinNext(c.t, c.n, c.seed), c.want) << c.t;
  }
}

TEST(RandomlyWithinNextTest, StaysInWindow) {
  for (uint32_t seed : {0u, 1u, 12345u, 0xffffffffu}) {
    EXPECT_EQ(RandomlyWithinNext(1000, 1, seed), 1000u);
  }
  for (Ts t = 5000; t < 5200; ++t) {
    Ts got = RandomlyWithinNext(t, 60, 99);
    EXPECT_GE(got, t);
    EXPECT_LT(got, t + 60);
    EXPECT_EQ(RandomlyWithinNext(t, 60, 99), got);
  }
}

TEST(IdentTest, Md5AndIDFromString) {
  // RFC 1321 test suite values.
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5Hex(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
  auto digest = Md5("abc");
  EXPECT_EQ(digest[0], 0x90);
  EXPECT_EQ(digest[15], 0x72);
  // Parts hash as their concatenation; no parts as the empty text.
  const std::string_view parts[] = {"a", "", "bc"};
  EXPECT_EQ(Md5(std::span(parts)), Md5("abc"));
  EXPECT_EQ(Md5(std::span(parts, 0)), Md5(""));

  EXPECT_EQ(IDFromString(""), 15284527576400310788ull);  // d41d8cd98f00b204
  EXPECT_EQ(IDFromString("hello"), 6719722671305337462ull);
  EXPECT_NE(IDFromString("hello"), IDFromString("hello "));
}

TEST(IdentTest, HexLower) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(HexLower(bytes, 4), "000fa0ff");
  EXPECT_EQ(HexLower(bytes, 0), "");
}

TEST(IdentTest, RandIsLowerHexOfTheAskedLength) {
  EXPECT_EQ(Rand().size(), 32u);
  EXPECT_EQ(Rand(8).size(), 16u);
  EXPECT_EQ(Rand(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string r = Rand();
    EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos) << r;
    seen.insert(r);
  }
  EXPECT_EQ(seen.size(), 20u);  // 128 random bits never repeat
}

TEST(IdentTest, NowAndTime) {
  Ts before = Now();
  auto sys = std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::now());
  Ts after = Now();
  EXPECT_LE(before, static_cast<Ts>(sys.time_since_epoch().count()));
  EXPECT_GE(after, static_cast<Ts>(sys.time_since_epoch().count()));
  EXPECT_EQ(Time(1693226285).time_since_epoch(),
            std::chrono::seconds(1693226285));
  // A Ts past 2038 is still a point after the epoch, not before it.
  EXPECT_EQ(Time(4294967295u).time_since_epoch(),
            std::chrono::seconds(4294967295ll));
}

}  // namespace
}  // namespace ox
