/*
 * Small helpers for bytes and ASCII text: lowercasing, trimming, comparing, splitting, base64 both
 * ways and visible escapes for control characters. They share no mutable state. Trimming and
 * splitting return views into the caller's text, which must outlive them, while the conversions
 * build new strings.
 */
#include "core/strings.h"

#include <algorithm>
#include <cstdint>

namespace ox {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a base64 digit, -1 for anything else ("=" included).
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string AsciiStrToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiToLower(c);
  return out;
}

std::string_view StripAsciiWhitespace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // The second search cannot fail, since a non-space character was found above.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](char x, char y) { return AsciiToLower(x) == AsciiToLower(y); });
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Each started group of three bytes yields four digits: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto b = [&](size_t k) {
    // Going through unsigned char keeps bytes from 0x80 up from sign-extending over their
    // neighbours in the group.
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t rest = bytes.size() - i;
    // Missing bytes count as zero bits: "M" (0x4D) gives n = 0x4D0000, digits 19 and 16, then two
    // pads: "TQ==".
    uint32_t n = b(i) << 16;
    if (rest > 1) n |= b(i + 1) << 8;
    if (rest > 2) n |= b(i + 2);
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += rest > 1 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += rest > 2 ? kBase64Alphabet[n & 63] : '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Padding is required, so a length off a multiple of four is refused; empty text decodes to an
  // empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // '=' counts only in the last two places of the final group, and no digit may follow it:
      // "TQ=A" is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = Base64Value(c)) < 0) {
        return std::nullopt;
      }
    }
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) |
                       (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) |
                       static_cast<uint32_t>(v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::vector<std::string_view> StrSplit(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    // Without a further separator, at is npos and substr takes the remainder. Empty pieces are
    // kept: "a,,b" gives three, and empty input gives one.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string EscapeControls(std::string_view s) {
  auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  if (std::none_of(s.begin(), s.end(), control)) return std::string(s);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 8);
  for (const unsigned char c : s) {
    if (!control(c)) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      // c is unsigned, so both indexes stay within 0 to 15: 0x1b becomes \x1b.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace ox
