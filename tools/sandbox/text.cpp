/*
 * Turns text into integers, decoded form fields and header values, keeping no state between calls.
 * ParseFormFields cuts the raw text first, then hands each name and value to FormDecode, which
 * relies on HexValue to recognise escapes.
 */
#include "sandbox/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/strings.h"

namespace ox::sandbox {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end-pointer check rejects trailing text such as "12x"; ec covers overflow and a leading
  // plus or blank.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

std::string FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      // With the loop's own ++i this passes both digits, so "%2541" yields "%41" and is not
      // decoded twice.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::multimap<std::string, std::string> ParseFormFields(std::string_view text) {
  std::multimap<std::string, std::string> fields;
  for (std::string_view field : StrSplit(text, '&')) {
    if (field.empty()) continue;
    const size_t eq = field.find('=');
    // Decoding after the split keeps an escaped "%26" or "%3D" as data; "a=b=c" gives "a" the
    // value "b=c".
    fields.emplace(
        FormDecode(field.substr(0, eq)),
        eq == std::string_view::npos ? "" : FormDecode(field.substr(eq + 1)));
  }
  return fields;
}

std::string FirstHeader(
    const std::vector<std::pair<std::string, std::string>>& headers,
    std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

}  // namespace ox::sandbox
