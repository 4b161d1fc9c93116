/*
 * Edits slash-separated paths purely as text and never consults the file system. Replacement cuts
 * the path around the first match and hands the parts to the joiner. The joiner drops empty parts
 * and leaves the final tidying to the cleaner.
 */
#include "runtime/runpaths.h"

#include <vector>

namespace ox::runtime {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." is not popped by the next one: "../../a" keeps both, while "a/../.." pops a
      // and then keeps one.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  return result.empty() ? "." : result;
}

std::string JoinPath(std::initializer_list<std::string_view> pieces) {
  std::string joined;
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += piece;
  }
  // CleanPath would turn "" into ".", so nothing to join is answered here.
  return joined.empty() ? std::string() : CleanPath(joined);
}

std::string ReplacePathPart(const std::string& path, std::string_view part,
                            std::string_view replacement) {
  if (part.empty()) return path;
  size_t pos = path.find(part);
  if (pos == std::string::npos) return path;
  std::string_view p(path);
  // Each cut becomes a slash even inside an element: "a{X}b" with "c" for "{X}" gives "a/c/b".
  return JoinPath({p.substr(0, pos), replacement, p.substr(pos + part.size())});
}

std::vector<std::string> ReplacePathPartSlice(
    const std::vector<std::string>& paths, std::string_view part,
    std::string_view replacement) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(ReplacePathPart(p, part, replacement));
  return out;
}

}  // namespace ox::runtime
