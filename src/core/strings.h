// Small text helpers that many modules need: ASCII case, splitting,
// base64, and control characters escaped for log lines.
//
// Case helpers touch only the ASCII letters A-Z and a-z and never look at
// the locale, so that protocol names (header names, schemes, environment
// values) fold the same everywhere; other bytes, UTF-8 included, pass
// through unchanged.
//
//   if (EqualsIgnoreCase(name, "Content-Length")) ...
//   std::string scheme = AsciiStrToLower(raw_scheme);
//   std::string auth = "Basic " + Base64Encode(user + ":" + password);
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ox {

// `c` with A-Z mapped to a-z.
constexpr char AsciiToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `c` with a-z mapped to A-Z.
constexpr char AsciiToUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A copy of `s` with A-Z mapped to a-z.
std::string AsciiStrToLower(std::string_view s);

// Whether `a` and `b` are equal once A-Z are mapped to a-z.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// `s` without the ASCII white space (blank, \t, \n, \v, \f, \r) at either
// end; points into `s`.
std::string_view StripAsciiWhitespace(std::string_view s);

// The pieces of `s` between each `sep`, empty ones included: "a//b" gives
// {"a", "", "b"}, "" gives {""}. The pieces point into `s`.
std::vector<std::string_view> StrSplit(std::string_view s, char sep);

// Base64 with the standard alphabet ("+/") and "=" padding.
std::string Base64Encode(std::string_view bytes);

// The bytes of standard, padded base64 text; nullopt unless the length is a
// multiple of four and every character belongs to the alphabet, with "="
// only as the last one or two characters.
std::optional<std::string> Base64Decode(std::string_view text);

// `s` with its control characters (the C0 codes 0x00-0x1f and DEL) written
// as escapes: "\n", "\r" and "\t" by name, the others as "\x1b"; every
// other byte, UTF-8 included, stays. Values from peers (host names, instance
// identifiers, service messages) go into log lines through this, so that a
// newline in them cannot start a line of its own.
std::string EscapeControls(std::string_view s);

}  // namespace ox
