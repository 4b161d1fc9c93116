#include "core/strings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ox {
namespace {

TEST(AsciiCaseTest, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view in, lower;
  };
  const Case cases[] = {
      {"", ""},
      {"Content-Length", "content-length"},
      {"HTTPS", "https"},
      {"already lower 09_-@[`{", "already lower 09_-@[`{"},
      // UTF-8 and other high bytes stay as they are: "ÄÖ" and the Kelvin sign.
      {"\xc3\x84\xc3\x96 \xe2\x84\xaa", "\xc3\x84\xc3\x96 \xe2\x84\xaa"},
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsciiStrToLower(c.in), c.lower) << c.in;
    EXPECT_TRUE(EqualsIgnoreCase(c.in, c.lower)) << c.in;
    EXPECT_TRUE(EqualsIgnoreCase(c.lower, c.in)) << c.in;
  }
}

TEST(AsciiCaseTest, EqualsIgnoreCaseTellsApart) {
  const std::pair<std::string_view, std::string_view> different[] = {
      {"gzip", "gzi"},
      {"", "a"},
      {"a", "b"},
      {"@", "`"},  // one apart from 'A'/'a' in ASCII, but not letters
      {"[", "{"},
      {"\xc3\x84", "\xc3\xa4"},  // "Ä" and "ä": not ASCII
  };
  for (const auto& [a, b] : different) {
    EXPECT_FALSE(EqualsIgnoreCase(a, b)) << a << " vs " << b;
  }
}

TEST(StripAsciiWhitespaceTest, StripsBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" a b\t", "a b"},
      {"\v\fx\r\n", "x"},
      {"x", "x"},
      // A NUL or a high byte is no white space.
      {std::string_view(" \0 ", 3), std::string_view("\0", 1)},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(StripAsciiWhitespace(in), out) << in;
  }
}

TEST(StrSplitTest, KeepsEmptyPieces) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> pieces;
  };
  const Case cases[] = {
      {"", {""}},
      {"cpu/30s", {"cpu", "30s"}},
      {"a//b", {"a", "", "b"}},
      {"/", {"", ""}},
      {"cpu/30s/x", {"cpu", "30s", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(StrSplit(c.in, '/'), c.pieces) << c.in;
}

TEST(Base64Test, EncodesAndDecodesStandardPaddedAlphabet) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string_view("\x00\x01\x02\x00", 4), "AAECAA=="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64Encode(bytes), text);
    EXPECT_EQ(Base64Decode(text), std::optional<std::string>(bytes)) << text;
  }
}

TEST(Base64Test, DecodeRefusesAnythingButStrictText) {
  const std::string_view bad[] = {
      "Zg",        // length not a multiple of four
      "Zg=",       //
      "Zm9vY",     //
      "Zg==Zg==",  // padding before the end
      "Z===",      // three padding characters
      "====",      //
      "Zm=v",      // a digit after padding
      "Zm9v\n",    // white space
      "Zm 9",      //
      "Zm9-",      // the URL alphabet
      "Zm9_",      //
  };
  for (std::string_view text : bad) {
    EXPECT_EQ(Base64Decode(text), std::nullopt) << text;
  }
  EXPECT_EQ(Base64Decode(std::string_view("Zm\0v", 4)), std::nullopt);  // NUL
}

// A value from a peer cannot make a log line of its own: every control
// character is an escape, and nothing else changes.
TEST(EscapeControlsTest, WritesControlCharactersAsEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"docdb-1", "docdb-1"},
      {"", ""},
      {"x\n2026/12/17 10:00:00 [FATAL] forged line",
       "x\\n2026/12/17 10:00:00 [FATAL] forged line"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("\0\x01\x1b[31m\x1f\x7f", 9),
       "\\x00\\x01\\x1b[31m\\x1f\\x7f"},
      // Printable bytes stay, UTF-8 and backslashes included.
      {"caf\xc3\xa9 \\n ~", "caf\xc3\xa9 \\n ~"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeControls(in), want);
}

}  // namespace
}  // namespace ox
