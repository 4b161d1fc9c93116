#include "core/errno_text.h"

#include <cstring>

namespace ox {

namespace {
// strerror_r is the XSI variant (returns int) on FreeBSD and the GNU one
// (returns the text) on glibc; these two overloads take either result.
[[maybe_unused]] const char* StrerrorResult(int, const char* buf) {
  return buf;
}
[[maybe_unused]] const char* StrerrorResult(const char* s, const char*) {
  return s;
}
}  // namespace

std::string ErrnoText(int err) {
  // strerror_r, not strerror: any thread may report an error at any time.
  char buf[256] = {};
  std::string s = StrerrorResult(strerror_r(err, buf, sizeof buf), buf);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' &&
      !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, ErrnoText(err));
}

}  // namespace ox
