#include "cluster/text.h"

namespace ox::cluster {

std::string_view TrimListEnd(std::string_view s) {
  const size_t end = s.find_last_not_of(", ");
  return end == std::string_view::npos ? std::string_view()
                                       : s.substr(0, end + 1);
}

namespace {

bool TagChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z') || c == '.' || c == ',' || c == ':' ||
         c == '_' || c == '#' || c == '-';
}

// One or more tag characters.
bool TagWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!TagChar(c)) return false;
  }
  return true;
}

}  // namespace

bool MatchesTagPattern(std::string_view text) {
  // "=" is not a tag character, so the text is one word, or two words
  // around the only "=".
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return TagWord(text);
  return TagWord(text.substr(0, eq)) && TagWord(text.substr(eq + 1));
}

}  // namespace ox::cluster
