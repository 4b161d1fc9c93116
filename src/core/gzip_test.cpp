/*
 * Compresses strings and expands them again, then feeds the reader damaged, foreign, oversized and
 * trailing input, which it must refuse with a fitting message.
 */
#include "core/gzip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace ox {
namespace {

using ::testing::HasSubstr;

TEST(GzipTest, RoundTripsAtEveryLevel) {
  std::string text;
  // About 39 KB of text, more than the reader's 16384-byte buffer, so expansion takes several
  // passes.
  for (int i = 0; i < 5000; ++i) text += fmt::format("host-{} ", i % 97);
  for (const std::string& in : {std::string(), std::string("{}"), text}) {
    for (int level : {kGzipDefaultLevel, 0, 1, 9}) {
      auto gz = Gzip(in, level);
      ASSERT_TRUE(gz) << gz.error().Message();
      // The gzip magic, then deflate.
      ASSERT_GE(gz->size(), 18u);
      EXPECT_EQ(gz->substr(0, 3), "\x1f\x8b\x08");
      // The bound equals the content size, which for the empty string means a limit of zero bytes.
      auto back = Gunzip(*gz, in.size());
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(*back, in);
    }
  }
  // zlib accepts levels 0 to 9 and -1, so 10 already fails at set-up.
  EXPECT_FALSE(Gzip("x", 10));
}

TEST(GzipTest, GunzipRefusesWhatIsNotExactlyOneBoundedMember) {
  const std::string big(size_t{1} << 20, ' ');
  // Cutting 5 bytes off this member removes part of the 8-byte trailer only, so complete content
  // without its full checksum and length must still fail.
  const std::string member = Gzip("{\"a\":1}").value();
  struct Case {
    const char* name;
    std::string in;
    size_t max_size;
    const char* want;
  } cases[] = {
      {"zlib stream",
       std::string("\x78\x9c\xab\xae\x05\x00\x01\x75\x00\xf9", 10), 100,
       "gunzip: "},
      {"cut off", member.substr(0, member.size() - 5), 100,
       "unexpected end of gzip data"},
      {"empty", "", 100, "unexpected end of gzip data"},
      {"trailing bytes", member + "xy", 100, "2 bytes after the gzip member"},
      {"two members", member + member, 100, "bytes after the gzip member"},
      // A megabyte of blanks is a kilobyte of gzip: the bound is on what it
      // inflates to, never on what came in.
      {"above the bound", Gzip(big).value(), big.size() - 1,
       "content above 1048575 bytes"},
  };
  for (const Case& c : cases) {
    auto out = Gunzip(c.in, c.max_size);
    ASSERT_FALSE(out) << c.name;
    EXPECT_THAT(out.error().Message(), HasSubstr(c.want)) << c.name;
    EXPECT_THAT(out.error().Message(), ::testing::StartsWith("gunzip: "))
        << c.name;
  }
  // Exactly at the bound is fine.
  EXPECT_EQ(Gunzip(Gzip(big).value(), big.size()).value(), big);
}

}  // namespace
}  // namespace ox
