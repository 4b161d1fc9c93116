/*
 * Moves whole files to and from strings in binary mode, so NUL bytes and line endings pass through
 * unchanged.
 */
#include "support/files.h"

#include <fstream>
#include <sstream>

namespace ox::testsupport {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace ox::testsupport
