// Text helpers the sandbox's modules share: reading numbers,
// decoding form fields and query strings. Names (headers, identifiers of
// the cloud) compare with EqualsIgnoreCase and split with StrSplit from
// core/strings.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ox::sandbox {

// Milliseconds since the Unix epoch, as the cloud's JSON times count them.
inline int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             t.time_since_epoch())
      .count();
}

// The whole text as a decimal number.
std::optional<int64_t> ParseInt(std::string_view s);

// Percent escapes undone and "+" read as a blank, as forms and queries
// are written; a broken escape stays as it is.
std::string FormDecode(std::string_view s);
// "a=1&b=&c" as name -> value in order, repeats kept.
std::multimap<std::string, std::string> ParseFormFields(std::string_view text);

// The value of the first header named `name` (any case); "" when none is.
std::string FirstHeader(
    const std::vector<std::pair<std::string, std::string>>& headers,
    std::string_view name);

}  // namespace ox::sandbox
