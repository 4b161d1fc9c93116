// Whole-file reads and writes for tests: no error reporting beyond an empty
// result, since the test checks the content itself.
#pragma once

#include <string>

namespace ox::testsupport {

// The file's bytes; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file's content with `content`.
void WriteFile(const std::string& path, const std::string& content);

}  // namespace ox::testsupport
