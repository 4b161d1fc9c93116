/*
 * Checks text conversions against literal expectations for quoting, durations, integers, booleans,
 * floats, RFC 3339 time stamps and JSON strings. Most tests walk a table of inputs, and the loop
 * below the table makes the call and compares. Round-trip tests then feed a formatter's output to
 * the matching parser, so the two must agree on the same text. Duration, boolean and time parsers
 * return either a value or an error, while the integer parsers return a value and a status
 * together, so an out-of-range number still yields a clamped value. The tests share constants and
 * one time helper but no mutable state, so they can run in any order.
 */
#include "core/gotext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace ox::gotext {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The signed limits are not symmetric: the magnitude of kMinI64 is one more than kMaxI64, so code
// that negates a value first and checks later fails only at the lower end. Both ends are tested
// for that reason.
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

TEST(QuoteTest, MatchesGoStrconvQuote) {
  struct Case {
    std::string in, want;
  };
  // The input that begins with a zero byte is built with an explicit length of 3, because
  // construction from a plain literal would stop at that byte and leave an empty string.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"abc 123", R"("abc 123")"},
      {"\"Fran & Freddie's Diner\t\xe2\x98\xba\"",
       "\"\\\"Fran & Freddie's Diner\\t\xe2\x98\xba\\\"\""},
      {R"(a\b)", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      // C1 controls, no-break space, soft hyphen and format characters.
      {"\xc2\x80\xc2\x9f", R"("\u0080\u009f")"},
      {"\xc2\xa0|\xc2\xad", R"("\u00a0|\u00ad")"},
      {"\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf", R"("\u200b\u2028\ufeff")"},
      {"\xe3\x80\x80", R"("\u3000")"},  // ideographic space
      {"\xcd\xb8", R"("\u0378")"},      // unassigned
      // Printable non-ASCII stays as it is, U+FFFD included.
      {"\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      // Non-printable runes above the BMP.
      {"\xf3\xa0\x80\x81\xf3\xb0\x80\x80\xf4\x8f\xbf\xbf",
       R"("\U000e0001\U000f0000\U0010ffff")"},
      // Invalid UTF-8: each bad byte on its own.
      {"\xff", R"("\xff")"},
      {"a\x80z", R"("a\x80z")"},
      {"\xe2\x98", R"("\xe2\x98")"},                  // truncated
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    // The message shows the escaped text, as the raw input may hold control bytes or broken UTF-8.
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

// Below one second a single unit carries the fraction. From one second on, the text starts at the
// largest unit needed and keeps the zero units after it, so one hour is 1h0m0s. For
// 18'367'001'000'000 ns, 18367.001 s is 5 h (18000 s), 6 min (360 s) and 7.001 s.
TEST(DurationTest, FormatMatchesGo) {
  struct Case {
    int64_t ns;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "0s"},
      {1, "1ns"},
      {1'100, "1.1\xc2\xb5s"},
      {1'000, "1\xc2\xb5s"},
      {-2'000, "-2\xc2\xb5s"},
      {1'500'000, "1.5ms"},
      {2'200'000, "2.2ms"},
      {999'999'999, "999.999999ms"},
      {3'300'000'000, "3.3s"},
      {-1'500'000'000, "-1.5s"},
      {60'000'000'000, "1m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {245'000'000'000, "4m5s"},
      {245'001'000'000, "4m5.001s"},
      {18'367'001'000'000, "5h6m7.001s"},
      {480'000'000'001, "8m0.000000001s"},
      {3'723'500'000'000, "1h2m3.5s"},
      {kMaxI64, "2562047h47m16.854775807s"},
      {kMinI64, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    // For kMinI64 the magnitude 9223372036854775808 does not fit in int64_t, so the formatter has
    // to hold it unsigned to print the final digit 8.
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
  }
}

// A duration is an optional sign and then number-unit terms that are added up. The sign covers the
// whole sum, so -2m3.4s is -(120 + 3.4) s, and units may come in any order: 10.5s4m is 10.5 + 240
// = 250.5 s.
TEST(DurationTest, ParseMatchesGo) {
  struct Case {
    std::string in;
    Duration want;
  };
  // Some rows pin down rounding. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // whole numbers must stay integers. The nineteen threes fall about 1.2e-7 ns short of 20 minutes
  // yet must give exactly 20, while 0.8301034832854775807h is 2988372539827.719 ns and loses its
  // fraction. Exact truncation would break the first row and rounding to nearest would break the
  // second.
  const std::vector<Case> cases = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"5s", seconds(5)},
      {"1478s", seconds(1478)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.0040s", milliseconds(1004)},
      {"100.00100s", milliseconds(100'001)},
      {"-1.5h", minutes(-90)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xc2\xb5s", microseconds(12)},  // U+00B5
      {"12\xce\xbcs", microseconds(12)},  // U+03BC
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"2h45m", minutes(165)},
      {"10.5s4m", milliseconds(250'500)},
      {"-2m3.4s", milliseconds(-123'400)},
      {"1h2m3s4ms5us6ns", nanoseconds(3'723'004'005'006)},
      {"39h9m14.425s", milliseconds(140'954'425)},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"0.3333333333333333333h", minutes(20)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", nanoseconds(2'988'372'539'827)},
      {"9223372036854775807ns", nanoseconds(kMaxI64)},
      {"9223372036854775.807us", nanoseconds(kMaxI64)},
      {"9223372036s854ms775us807ns", nanoseconds(kMaxI64)},
      {"-9223372036854775808ns", nanoseconds(kMinI64)},
      {"-9223372036s854ms775us808ns", nanoseconds(kMinI64)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // ASSERT leaves the test here, since the next line reads a value that exists only after a
    // successful parse.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

// Three messages are told apart: no usable number, a number without a unit, and a unit that is not
// known. A unit runs on to the next digit or dot, so the trailing blank in "1h " becomes part of
// the unit "h ". The whole input is quoted in all three.
TEST(DurationTest, ParseErrorsReadAsGo) {
  struct Case {
    std::string in, want;
  };
  // The overflow rows sit just past the limits. 3000000h is 1.08e19 ns, which still fits in
  // uint64_t, so the check has to be against 2^63 and not against unsigned wrap-around. The sum
  // 9223372036854ms775us808ns is exactly 2^63, one too many without a minus sign. The "hello"
  // literal is split because a hex escape would otherwise swallow the following letters ff.
  const std::vector<Case> cases = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1h ", R"(time: unknown unit "h " in duration "1h ")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      // Quoting here is the time package's own: every byte of a non-ASCII
      // character is written as \xNN.
      {"1\xc2\xb5x",
       R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xff"
       "ff world",
       R"(time: invalid duration "hello \xffff world")"},
      {"\xef\xbf\xbd", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"a\"b\\", R"(time: invalid duration "a\"b\\")"},
      // Overflow.
      {"9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns",
       R"(time: invalid duration "9223372036854775810ns")"},
      {"-9223372036854775809ns",
       R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us",
       R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns",
       R"(time: invalid duration "9223372036854ms775us808ns")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Formatting must lose no nanosecond and must write only what the parser accepts. The values
// include 59'999'999'999, one nanosecond short of a minute, and -7'384'001'000'002, which is
// -2h3m4.001000002s. The two limits show that the parser takes the full range the formatter can
// produce.
TEST(DurationTest, FormatReadsBack) {
  for (int64_t ns :
       {int64_t{1}, int64_t{999}, int64_t{1'234'567}, int64_t{59'999'999'999},
        int64_t{-7'384'001'000'002}, kMaxI64, kMinI64}) {
    auto back = ParseDuration(FormatDuration(nanoseconds(ns)));
    ASSERT_TRUE(back.has_value()) << ns;
    EXPECT_EQ(back->count(), ns);
  }
}

// The prefix picks the base: 0x, 0o and 0b in either case, a bare leading 0 for octal, otherwise
// decimal. That makes "08" a syntax error, as 8 is no octal digit, and "0_12" is octal 12, which
// is 10.
TEST(ParseIntTest, MatchesGoBaseZero) {
  struct Case {
    std::string in;
    int64_t want;
    NumStatus status;
  };
  const auto ok = NumStatus::kOk, syntax = NumStatus::kSyntax,
             range = NumStatus::kRange;
  // An expectation such as 012345 is an octal literal in C++ too, with the value 5349; dropping
  // its leading zero would change the test. A single underscore may stand between digits or right
  // after a base prefix, but not at the start, at the end or doubled.
  const std::vector<Case> cases = {
      {"0", 0, ok},
      {"-0", 0, ok},
      {"+5", 5, ok},
      {"-12345", -12345, ok},
      {"012345", 012345, ok},
      {"-012345", -012345, ok},
      {"0x12345", 0x12345, ok},
      {"-0X12345", -0x12345, ok},
      {"0o17", 15, ok},
      {"0O17", 15, ok},
      {"0b101", 5, ok},
      {"-0B101", -5, ok},
      {"9223372036854775807", kMaxI64, ok},
      {"-9223372036854775808", kMinI64, ok},
      {"-0x8000000000000000", kMinI64, ok},
      {"9223372036854775808", kMaxI64, range},
      {"0x8000000000000000", kMaxI64, range},
      {"-9223372036854775809", kMinI64, range},
      {"99999999999999999999", kMaxI64, range},
      {"-99999999999999999999", kMinI64, range},
      // Underscores as in Go integer literals.
      {"1_000", 1000, ok},
      {"-1_2_3_4_5", -12345, ok},
      {"0x_1_f", 31, ok},
      {"0b_1_1", 3, ok},
      {"0_12", 10, ok},
      {"_12345", 0, syntax},
      {"1__2345", 0, syntax},
      {"12345_", 0, syntax},
      {"0x_", 0, syntax},
      {"0_", 0, syntax},
      // Syntax errors.
      {"", 0, syntax},
      {"-", 0, syntax},
      {"+-5", 0, syntax},
      {" 1", 0, syntax},
      {"1 ", 0, syntax},
      {"12345x", 0, syntax},
      {"08", 0, syntax},
      {"0x", 0, syntax},
      {"0b2", 0, syntax},
      {"1e3", 0, syntax},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.in);
    // The value is checked on failure as well: a syntax error gives 0, and a range error gives the
    // limit on the side of the sign. Callers may therefore clamp by ignoring kRange.
    EXPECT_EQ(got.value, c.want) << c.in;
    EXPECT_EQ(got.status, c.status) << c.in;
    // Ok() is false for kRange too, although the clamped value is usable.
    EXPECT_EQ(got.Ok(), c.status == ok) << c.in;
  }
}

// Unlike the signed parser, this one takes no sign at all, so "+1" is a syntax error just like
// "-1".
TEST(ParseUintTest, MatchesGoBaseZero) {
  struct Case {
    std::string in;
    uint64_t want;
    NumStatus status;
  };
  const auto ok = NumStatus::kOk, syntax = NumStatus::kSyntax,
             range = NumStatus::kRange;
  const std::vector<Case> cases = {
      {"0", 0, ok},
      {"1", 1, ok},
      {"0xFF", 255, ok},
      {"0755", 0755, ok},
      {"1_000_000", 1'000'000, ok},
      {"18446744073709551615", kMaxU64, ok},
      {"0xffffffffffffffff", kMaxU64, ok},
      {"18446744073709551616", kMaxU64, range},
      {"0x10000000000000000", kMaxU64, range},
      // Go stops at the overflow, before it sees the bad character.
      {"99999999999999999999x", kMaxU64, range},
      {"-1", 0, syntax},
      {"+1", 0, syntax},
      {"", 0, syntax},
      {"1__0", 0, syntax},
      {"0o8", 0, syntax},
  };
  for (const auto& c : cases) {
    auto got = ParseUint(c.in);
    EXPECT_EQ(got.value, c.want) << c.in;
    // Only the status separates the largest valid number from an overflow, since
    // 18446744073709551615 and 18446744073709551616 both give kMaxU64.
    EXPECT_EQ(got.status, c.status) << c.in;
  }
}

// Only the listed spellings count. There is no trimming and no general case folding, so " true"
// and "tRUE" are errors.
TEST(ParseBoolTest, MatchesGo) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    auto got = ParseBool(t);
    ASSERT_TRUE(got.has_value()) << t;
    EXPECT_TRUE(*got) << t;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    auto got = ParseBool(f);
    // A parsed false and a failed parse are different results: presence is checked first, and only
    // then the value.
    ASSERT_TRUE(got.has_value()) << f;
    EXPECT_FALSE(*got) << f;
  }
  struct Case {
    std::string in, want;
  };
  // The input is escaped inside the message, so the newline in "x\ny" shows as a backslash and an
  // n and the message stays on one line.
  const std::vector<Case> bad = {
      {"", R"(strconv.ParseBool: parsing "": invalid syntax)"},
      {"yes", R"(strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"tRUE", R"(strconv.ParseBool: parsing "tRUE": invalid syntax)"},
      {" true", R"(strconv.ParseBool: parsing " true": invalid syntax)"},
      {"x\ny", R"(strconv.ParseBool: parsing "x\ny": invalid syntax)"},
  };
  for (const auto& c : bad) {
    auto got = ParseBool(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// The caller passes the bare function name, and the message adds the "strconv." prefix. The status
// selects the closing words.
TEST(NumErrorTest, ReadsAsGoNumError) {
  EXPECT_EQ(NumError("ParseInt", "12a", NumStatus::kSyntax).Message(),
            R"(strconv.ParseInt: parsing "12a": invalid syntax)");
  EXPECT_EQ(
      NumError("ParseUint", "18446744073709551616", NumStatus::kRange)
          .Message(),
      R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
}

// The digits are the shortest that read back to the same double. The decimal exponent decides the
// form: from -4 to 5 the number is written plainly, outside that with an exponent of at least two
// digits. So 999999 (exponent 5) stays plain and 1e6 turns into 1e+06, while 0.0001 stays and
// 0.00001 turns into 1e-05.
TEST(FormatFloatTest, MatchesGoPercentV) {
  struct Case {
    double in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {3.0, "3"},
      {100.0, "100"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.0, "123456"},
      {999999.0, "999999"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {1234567.5, "1.2345675e+06"},
      {-2.5e6, "-2.5e+06"},
      {1e21, "1e+21"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    // Comparing text lets the table cover NaN, which is unequal to itself as a number, and -0.0,
    // which equals 0.0 as a number.
    EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
  }
}

// This form uses the same shortest digits but never an exponent, whatever the length.
TEST(FormatFloatTest, PlainMatchesGoFixedShortest) {
  struct Case {
    double in;
    std::string want;
  };
  // 1180591620717411303424 is 2^70. Its shortest form has 17 digits, 11805916207174113, and five
  // zeros fill the places up to the units. For 5e-324 the digit 5 is in decimal place 324, hence
  // 323 zeros before it.
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5e-5, "0.000015"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {-42.0, "-42"},
      {1e6, "1000000"},
      {1e21, "1000000000000000000000"},
      // Shortest digits padded with zeros, not the exact binary value.
      {1180591620717411303424.0, "1180591620717411300000"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatPlain(c.in), c.want) << c.want;
  }
}

// Equality is exact on purpose, because shortest output must restore the very same double. The
// last two values are the smallest normal and the smallest subnormal number, where precision runs
// out first.
TEST(FormatFloatTest, ReadsBackExactly) {
  for (double v : {0.1, 1.0 / 3, 2.0 / 3 * 1e10, 123456.789e-20, 6.02214076e23,
                   std::numeric_limits<double>::min(),
                   std::numeric_limits<double>::denorm_min()}) {
    // strtod, not stod: stod rejects subnormal values.
    EXPECT_EQ(std::strtod(FormatFloat(v).c_str(), nullptr), v);
    EXPECT_EQ(std::strtod(FormatFloatPlain(v).c_str(), nullptr), v);
  }
}

// Builds a clock time from Unix seconds plus a nanosecond part, which may be negative. The sum is
// formed in nanoseconds, so the seconds must stay within about 9.2e9 of the epoch or a 64-bit
// count overflows. The cast then brings it to the clock's own tick, which may be coarser.
std::chrono::system_clock::time_point At(int64_t unix_seconds,
                                         int64_t nanos = 0) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          seconds(unix_seconds) + nanoseconds(nanos)));
}

TEST(RFC3339Test, Format) {
  EXPECT_EQ(FormatRFC3339(At(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(At(1693226285)), "2023-08-28T12:38:05Z");
  EXPECT_EQ(FormatRFC3339(At(1709251199)), "2024-02-29T23:59:59Z");
  // Fractions are cut, towards the past also before the epoch.
  EXPECT_EQ(FormatRFC3339(At(1693226285, 999'999'999)), "2023-08-28T12:38:05Z");
  // Half a second before the epoch must floor to second -1. Truncation towards zero would give
  // 1970-01-01T00:00:00Z instead.
  EXPECT_EQ(FormatRFC3339(At(0, -500'000'000)), "1969-12-31T23:59:59Z");
  // The variant for plain seconds does not go through a clock time, so it reaches dates such as
  // year 1 that At() cannot express.
  EXPECT_EQ(FormatRFC3339Unix(4294967295), "2106-02-07T06:28:15Z");
  EXPECT_EQ(FormatRFC3339Unix(-62135596800), "0001-01-01T00:00:00Z");
}

TEST(RFC3339Test, Parse) {
  struct Case {
    std::string in;
    std::chrono::system_clock::time_point want;
  };
  // A zone offset is subtracted to get UTC: 12:00 at +02:00 and 04:30 at -05:30 are both 10:00Z,
  // so three spellings share the second 1714557600.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", At(0)},
      {"2023-08-28T12:38:05Z", At(1693226285)},
      {"2024-05-01T10:00:00.123Z", At(1714557600, 123'000'000)},
      {"2024-05-01T10:00:00.5+00:00", At(1714557600, 500'000'000)},
      {"2024-05-01T12:00:00+02:00", At(1714557600)},
      {"2024-05-01T04:30:00-05:30", At(1714557600)},
      // Digits past nanoseconds are cut off.
      {"2024-05-01T10:00:00.123456789999Z", At(1714557600, 123'456'789)},
      {"2024-02-29T23:59:59Z", At(1709251199)},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The parser is strict about shape as well as ranges: capital T and Z, a colon in the offset, at
// least one digit after a decimal point, real calendar days and nothing after the zone.
TEST(RFC3339Test, ParseRejects) {
  for (const char* bad : {
           "", "2024-05-01",
           "2024-05-01T10:00:00",  // no zone
           "2024-05-01 10:00:00Z", "2024-05-01t10:00:00Z",
           "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
           "2024-05-01T24:00:00Z", "2024-05-01T10:60:00Z",
           "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00+0200",
           "2024-05-01T10:00:00+24:00", "2024-05-01T10:00:00Zjunk",
           "2024-0a-01T10:00:00Z",
           "0001-01-01T00:00:00Z",  // outside the clock's range
       }) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
  // The message quotes the whole input and gives one general reason; it does not say which field
  // was wrong.
  EXPECT_EQ(
      ParseRFC3339("2024-13-01T00:00:00Z").error().Message(),
      R"(parsing time "2024-13-01T00:00:00Z": not an RFC 3339 time stamp)");
}

// Only whole seconds can survive, since the formatter drops fractions. 951782400 is 29 February
// 2000, a leap day in a century year, 4102444799 is the last second of 2099, and -86401 lies
// before the epoch, one second past a day boundary.
TEST(RFC3339Test, RoundTrip) {
  for (int64_t s : {int64_t{0}, int64_t{951782400}, int64_t{1693226285},
                    int64_t{4102444799}, int64_t{-86401}}) {
    auto back = ParseRFC3339(FormatRFC3339(At(s)));
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(*back, At(s));
  }
}

}  // namespace
}  // namespace ox::gotext

namespace ox::gotext {
namespace {

TEST(AppendJsonString, WritesStringsAsGoEncodingJson) {
  const struct {
    std::string_view in;
    bool html;
    std::string_view want;
  } cases[] = {
      {"plain", false, R"("plain")"},
      {"q\"b\\n\n\t\r\b\f\x01", false, R"("q\"b\\n\n\t\r\b\f\u0001")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8 \xc3\xa9", false, "\"\\u2028 \xc3\xa9\""},
      {"bad\xff", false, R"("bad\ufffd")"},
  };
  for (const auto& c : cases) {
    // The function appends, so a fresh string per case keeps earlier output out of the comparison.
    std::string out;
    AppendJsonString(out, c.in, c.html);
    EXPECT_EQ(out, c.want) << c.in;
  }
  // An invalid byte counts as one rune: h, the two-byte character and ff make 3 from 4 bytes.
  EXPECT_EQ(RuneCount("h\xc3\xa9\xff"), 3u);
}

}  // namespace
}  // namespace ox::gotext
