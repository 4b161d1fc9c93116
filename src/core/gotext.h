// The text forms that the agent family's users and peers see: quoting as
// Go's %q, durations as Go's time.Duration, integers as Go's strconv with
// base prefixes, floats as Go's %v, and RFC 3339 time stamps. Each lives
// here once; everything else formats through these.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace ox::gotext {

using Duration = std::chrono::nanoseconds;

// Go's strconv.Quote (%q): double quotes, backslash escapes for '"', '\\'
// and non-printable runes (\a \b \f \n \r \t \v, \xNN below 0x80 and for
// each byte of invalid UTF-8, \uNNNN / \UNNNNNNNN for other non-printable
// runes). Printable non-ASCII runes stay as they are.
std::string Quote(std::string_view s);

// Decodes the rune at the start of `s` as Go's utf8.DecodeRuneInString:
// overlong forms, surrogates, values above U+10FFFF, truncated sequences and
// an empty `s` give (U+FFFD, 1) (size 0 for empty input).
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// Runes in `s`, counting each invalid byte as one.
size_t RuneCount(std::string_view s);

// Appends `s` as a JSON string the way Go's encoding/json writes it, with
// "<", ">", "&" escaped when `escape_html` is set (core/json_writer.h).
void AppendJsonString(std::string& out, std::string_view s, bool escape_html);

// Go's Duration.String: "1h2m3.5s", "1m0s", "1.5ms", "0s", "-2µs".
std::string FormatDuration(Duration d);

// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m", "0". Units ns, us,
// µs (U+00B5), μs (U+03BC), ms, s, m, h. Errors read as Go's:
// `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`.
Result<Duration> ParseDuration(std::string_view s);

// How an integer conversion ended. On kRange the value is clamped to the
// nearest limit of the type; on kSyntax it is 0.
enum class NumStatus { kOk, kSyntax, kRange };

template <typename T>
struct NumResult {
  T value = 0;
  NumStatus status = NumStatus::kOk;
  bool Ok() const { return status == NumStatus::kOk; }
};

// Go's strconv.ParseInt(s, 0, 64): optional sign, then decimal, "0x"/"0X"
// hex, "0o"/"0O" or leading "0" octal, "0b"/"0B" binary; single
// underscores between digits and after a base prefix (only with base
// prefix syntax, as Go requires).
NumResult<int64_t> ParseInt(std::string_view s);

// Go's strconv.ParseUint(s, 0, 64): as ParseInt without a sign.
NumResult<uint64_t> ParseUint(std::string_view s);

// Go's *strconv.NumError text for a failed conversion of `s` by the Go
// function `func` ("ParseInt", "ParseUint", "ParseBool"):
// `strconv.ParseInt: parsing "x": invalid syntax`, or "value out of range"
// for kRange. REQUIRES: status != kOk.
Error NumError(std::string_view func, std::string_view s, NumStatus status);

// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
// Any other text fails with `strconv.ParseBool: parsing "x": invalid syntax`.
Result<bool> ParseBool(std::string_view s);

// Go's %v of a float64: the shortest text that reads back as the same
// value, in exponent form (mantissa, "e", sign, at least two digits:
// "1e+06", "1.5e-05") when the decimal exponent is below -4 or 6 or more.
// "+Inf", "-Inf" and "NaN" for the special values.
std::string FormatFloat(double v);

// Go's strconv.FormatFloat(v, 'f', -1, 64): the shortest round-trip digits
// in plain form without exponent ("0.000015", "1000000"; large values are
// padded with zeros: 2^70 is "1180591620717411300000"). "+Inf", "-Inf",
// "NaN" for the special values.
std::string FormatFloatPlain(double v);

// RFC 3339 in UTC with seconds: "2006-01-02T15:04:05Z".
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

// The same for whole seconds since the epoch, for instants the clock's
// nanosecond range cannot hold (Go's zero time, -62135596800, is
// "0001-01-01T00:00:00Z").
std::string FormatRFC3339Unix(int64_t unix_seconds);

// Parses RFC 3339 time stamps with an optional fraction and a "Z" or
// ±hh:mm offset ("2024-05-01T10:00:00.123Z"), as Go's time.RFC3339 layout
// reads them (fraction digits past nanoseconds are cut off). Fails on any
// other shape, on impossible dates, and on instants outside the clock's
// range (about 1678 to 2262).
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

}  // namespace ox::gotext
