// Small text helpers of the cluster monitor.
#pragma once

#include <string>
#include <string_view>

namespace ox::cluster {

// `s` without its trailing commas and blanks: the lists the monitor logs
// are built as "a (k1), b (k2), " and shown without the last separator.
std::string_view TrimListEnd(std::string_view s);

// Whether `text` (a cloud tag written as key "=" value) matches the tag
// pattern ^[0-9A-Za-z.,:_#-]+(?:=[0-9A-Za-z.,:_#-]+)??$. Matched by hand
// rather than with std::regex, whose recursive matcher can exhaust the stack
// on a long value from the cloud.
bool MatchesTagPattern(std::string_view text);

}  // namespace ox::cluster
